// The archive member iteration entry point; archive reading itself is done by the archive
// slots of each target.
#include "lib/archive/archive.h"

#include "lib/core/error.h"
#include "lib/core/target.h"

namespace libmox {

mox* mox_archive_next_member(mox* archive, mox* previous) {
  if (archive->format != MOX_FORMAT_ARCHIVE || archive->direction == MOX_DIR_WRITE) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return nullptr;
  }
  return archive->target->next_member(archive, previous);
}

}  // namespace libmox
