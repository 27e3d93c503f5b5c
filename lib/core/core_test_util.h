// Test helpers shared by the library's unit tests: scratch files, handle ownership and the
// capture of what the library reports.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/bytes.h"
#include "lib/core/handle.h"
#include "support/support_test_util.h"

namespace libmox::testing {

/// A file in the temporary directory holding the given bytes; removed on destruction.
class scratch_file {
 public:
  explicit scratch_file(std::string_view bytes = {}) {
    char name[] = "/tmp/mox-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    path_ = name;
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
  }
  scratch_file(const scratch_file&) = delete;
  scratch_file& operator=(const scratch_file&) = delete;
  ~scratch_file() { std::remove(path_.c_str()); }
  [[nodiscard]] const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

/// Closes a handle whose close result does not matter to the test.
struct handle_closer {
  void operator()(mox* handle) const { (void)mox_close(handle); }
};
using handle_ptr = std::unique_ptr<mox, handle_closer>;

/// A bare handle with only a name, as diagnostics show it.
inline handle_ptr named_handle(const char* name) {
  handle_ptr h(_mox_new_handle());
  if (h != nullptr && mox_set_file_name(h.get(), name) == nullptr) h.reset();
  return h;
}

/// A read handle over `size` bytes in memory holding 0, 1, 2, ... (mod 256), as raw binary.
inline handle_ptr memory_file(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return handle_ptr(mox_open_memory("mem.bin", "binary", bytes.data(), bytes.size()));
}

/// What the library reports while this lives, taken through its own message receiver: each
/// message on a line of its own, without the program name that standard error would put first.
class captured_messages {
 public:
  captured_messages() { mox_set_message_receiver(&receive, this); }
  captured_messages(const captured_messages&) = delete;
  captured_messages& operator=(const captured_messages&) = delete;
  ~captured_messages() { stop(); }

  /// Gives the messages back to standard error and returns what was received.
  [[nodiscard]] std::string take() {
    stop();
    return std::move(text_);
  }

 private:
  void stop() {
    if (receiving_) mox_set_message_receiver(nullptr, nullptr);
    receiving_ = false;
  }

  static void receive(const char* message, void* context) {
    auto* self = static_cast<captured_messages*>(context);
    self->text_ += message;
    self->text_ += '\n';
  }
  std::string text_;
  bool receiving_ = true;
};

}  // namespace libmox::testing
