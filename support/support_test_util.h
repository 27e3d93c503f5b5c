// Test helpers shared by the unit tests of the support routines and of everything above them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace libmox::testing {

/// Standard error redirected into a scratch file while this lives, for the tests whose subject
/// is what reaches standard error itself (the option scanner's complaints, the program name in
/// front, the error printer).
class captured_stderr {
 public:
  captured_stderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    if (saved_ < 0 || file_ == nullptr || dup2(fileno(file_), STDERR_FILENO) < 0) std::abort();
  }
  captured_stderr(const captured_stderr&) = delete;
  captured_stderr& operator=(const captured_stderr&) = delete;
  ~captured_stderr() { static_cast<void>(take()); }

  /// Puts standard error back and returns what was written to it; empty when called again.
  [[nodiscard]] std::string take() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace libmox::testing
