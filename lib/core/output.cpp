// The write side of handles: the output opener and the choice of the kind of file to write.
#include "lib/core/output.h"

#include "lib/core/cache.h"
#include "lib/core/error.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"

namespace libmox {

mox* mox_open_write(const char* file_name, const char* target_name) {
  mox* handle = _mox_new_handle();
  if (handle == nullptr) return nullptr;
  if (mox_select_target(target_name, handle) == nullptr || mox_set_file_name(handle, file_name) == nullptr) {
    _mox_delete_handle(handle);
    return nullptr;
  }
  handle->direction = MOX_DIR_WRITE;
  // The cache creates the file, removing a regular file in the way, and can reopen it later.
  if (_mox_cache_open(handle) == nullptr) {
    _mox_delete_handle(handle);
    return nullptr;
  }
  return handle;
}

bool mox_set_output_symbols(mox* handle, mox_symbol** symbols, std::uint32_t count) {
  if (handle == nullptr || !mox_is_writable(handle) || (symbols == nullptr && count != 0)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  handle->output_symbols = symbols;
  handle->symbol_count = count;
  if (count != 0) handle->flags |= MOX_HAS_SYMBOLS;
  return true;
}

bool mox_set_format(mox* handle, mox_format format) {
  if (format > MOX_FORMAT_CORE || !mox_is_writable(handle)) {
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  if (handle->format != MOX_FORMAT_UNKNOWN) {
    if (handle->format == format) return true;
    mox_set_error(MOX_ERR_INVALID_OPERATION);
    return false;
  }
  if (!handle->target->create_as[format](handle)) return false;
  handle->format = format;
  return true;
}

}  // namespace libmox
