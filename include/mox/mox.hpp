// The C++ face of the mox library: files that close themselves, results that carry the error, and
// ranges over sections, symbols and archive members.
//
// Everything here is a thin, header-only layer over the C API of <mox/mox.h> (namespace libmox);
// this layer is namespace mox. Names it hands out are views of the file's own memory, valid while
// the file is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mox/mox.h"

/// The C++ layer over the C API in namespace libmox.
namespace mox {

/// What went wrong: the library's error code, its text, and the file it concerns (when known).
/// The text is taken when the error happens, as the library's text may change with later calls.
class error {
 public:
  error() = default;
  /// The given code, with its text as the library words it now.
  explicit error(libmox::mox_error code, std::string file = {})
      : code_(code), text_(libmox::mox_error_text(code)), file_(std::move(file)) {}
  /// The calling thread's current library error.
  [[nodiscard]] static error current(std::string file = {}) { return error(libmox::mox_get_error(), std::move(file)); }

  /// The library's error code.
  [[nodiscard]] libmox::mox_error code() const { return code_; }
  /// The code's message, as the library words it.
  [[nodiscard]] const std::string& text() const { return text_; }
  /// The file or archive member the error concerns; empty when none.
  [[nodiscard]] const std::string& file() const { return file_; }
  /// "FILE: TEXT", or the text alone when no file is known.
  [[nodiscard]] std::string message() const { return file_.empty() ? text_ : file_ + ": " + text_; }

 private:
  libmox::mox_error code_ = libmox::MOX_ERR_NONE;
  std::string text_;
  std::string file_;
};

namespace detail {
[[noreturn]] inline void no_value(const error& e) {
  std::fprintf(stderr, "mox: the value of a failed result was used (%s)\n", e.message().c_str());
  std::abort();
}
}  // namespace detail

/// A value or the error that prevented it. Check it before use: taking the value of a failed
/// result ends the process.
template <class T>
class [[nodiscard]] result {
 public:
  /// A successful result holding `value`.
  result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its result
  /// A failed result.
  result(mox::error failure) : error_(std::move(failure)) {}  // NOLINT: so does an error

  /// Whether the result holds a value.
  [[nodiscard]] bool ok() const { return value_.has_value(); }
  /// Whether the result holds a value.
  explicit operator bool() const { return ok(); }

  /// The value; using the value of a failed result ends the process.
  [[nodiscard]] T& value() & { return checked(); }
  /// The value; using the value of a failed result ends the process.
  [[nodiscard]] const T& value() const& { return const_cast<result*>(this)->checked(); }
  /// The value, moved out; using the value of a failed result ends the process.
  [[nodiscard]] T&& value() && { return std::move(checked()); }
  /// The value, as value() gives it.
  T& operator*() & { return checked(); }
  /// The value, as value() gives it.
  const T& operator*() const& { return const_cast<result*>(this)->checked(); }
  /// A member of the value, as value() gives it.
  T* operator->() { return &checked(); }
  /// A member of the value, as value() gives it.
  const T* operator->() const { return &const_cast<result*>(this)->checked(); }

  /// The error; a default (no error) one when the result holds a value.
  [[nodiscard]] const mox::error& error() const { return error_; }

 private:
  T& checked() {
    if (!value_) detail::no_value(error_);
    return *value_;
  }

  std::optional<T> value_;
  mox::error error_;
};

/// Success, or the error that prevented it.
template <>
class [[nodiscard]] result<void> {
 public:
  /// Success.
  result() = default;
  /// Failure.
  result(mox::error failure) : failed_(true), error_(std::move(failure)) {}  // NOLINT

  /// Whether it succeeded.
  [[nodiscard]] bool ok() const { return !failed_; }
  /// Whether it succeeded.
  explicit operator bool() const { return ok(); }
  /// The error; a default (no error) one on success.
  [[nodiscard]] const mox::error& error() const { return error_; }

 private:
  bool failed_ = false;
  mox::error error_;
};

/// Initialises the library once and checks that it matches these headers; file::open calls it.
/// `program_name` starts the library's own messages on standard error (it is not copied).
inline result<void> init(const char* program_name = nullptr) {
  if (program_name != nullptr) libmox::mox_set_program_name(program_name);
  static const bool matches = libmox::mox_init_library() == libmox::MOX_ABI_VERSION;
  if (!matches) return error(libmox::MOX_ERR_INVALID_OPERATION);
  return {};
}

/// One section of a file; valid while its file is open.
class section {
 public:
  /// A view of the C API's section.
  explicit section(libmox::mox_section* s) : s_(s) {}
  /// The section's name.
  [[nodiscard]] std::string_view name() const { return s_->name; }
  /// Size in bytes.
  [[nodiscard]] std::uint64_t size() const { return s_->size; }
  /// Address at run time.
  [[nodiscard]] std::uint64_t vma() const { return s_->vma; }
  /// Address the contents are loaded at.
  [[nodiscard]] std::uint64_t lma() const { return s_->lma; }
  /// MOX_SEC_* bits.
  [[nodiscard]] libmox::mox_section_flags flags() const { return s_->flags; }
  /// Whether any of the MOX_SEC_* bits in `flag` is set.
  [[nodiscard]] bool has(libmox::mox_section_flags flag) const { return (s_->flags & flag) != 0; }
  /// The C API's section.
  [[nodiscard]] libmox::mox_section* get() const { return s_; }

 private:
  libmox::mox_section* s_;
};

/// The sections of a file in their order in the file.
class section_range {
 public:
  /// A forward iterator over the sections.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;  ///< a forward iterator
    using value_type = section;  ///< what it gives
    using difference_type = std::ptrdiff_t;  ///< the distance between two
    using pointer = void;  ///< none: it gives sections by value
    using reference = section;  ///< what it gives
    /// The end.
    iterator() = default;
    /// At `s`; the end when null.
    explicit iterator(libmox::mox_section* s) : s_(s) {}
    /// The section it is at.
    section operator*() const { return section(s_); }
    /// Moves to the next section.
    iterator& operator++() {
      s_ = s_->next;
      return *this;
    }
    /// Moves to the next section and gives where it was.
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    /// Whether both are at the same section.
    bool operator==(const iterator&) const = default;

   private:
    libmox::mox_section* s_ = nullptr;
  };

  /// The sections from `first` on.
  explicit section_range(libmox::mox_section* first) : first_(first) {}
  /// The first section.
  [[nodiscard]] iterator begin() const { return iterator(first_); }
  /// Behind the last section.
  [[nodiscard]] iterator end() const { return iterator(); }

 private:
  libmox::mox_section* first_;
};

/// One symbol of a file's symbol table; valid while its file is open.
class symbol {
 public:
  /// A view of the C API's symbol.
  explicit symbol(const libmox::mox_symbol* s) : s_(s) {}
  /// The symbol's name.
  [[nodiscard]] std::string_view name() const { return s_->name; }
  /// The symbol's address: its value plus its section's address (0 for undefined symbols).
  [[nodiscard]] std::uint64_t address() const {
    if (s_->section == nullptr || libmox::mox_is_und_section(s_->section)) return 0;
    return s_->value + s_->section->vma;
  }
  /// Bytes the symbol covers, where the format records it (ELF); a common symbol's size; else 0.
  [[nodiscard]] std::uint64_t size() const { return libmox::mox_symbol_size(s_); }
  /// The one-letter class as symbol listings show it ("T" code, "D" data, "U" undefined, ...).
  [[nodiscard]] char kind() const { return libmox::mox_symbol_class(s_); }
  /// MOX_SYM_* bits.
  [[nodiscard]] libmox::mox_symbol_flags flags() const { return s_->flags; }
  /// Name of the section the symbol belongs to ("*UND*" for undefined symbols).
  [[nodiscard]] std::string_view section_name() const { return s_->section != nullptr ? s_->section->name : ""; }
  /// The C API's symbol.
  [[nodiscard]] const libmox::mox_symbol* get() const { return s_; }

 private:
  const libmox::mox_symbol* s_;
};

/// A file's symbols in table order; valid while its file is open.
class symbol_table {
 public:
  /// A forward iterator over the symbols.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;  ///< a forward iterator
    using value_type = symbol;  ///< what it gives
    using difference_type = std::ptrdiff_t;  ///< the distance between two
    using pointer = void;  ///< none: it gives symbols by value
    using reference = symbol;  ///< what it gives
    /// Nowhere.
    iterator() = default;
    /// At the table entry `p`.
    explicit iterator(libmox::mox_symbol* const* p) : p_(p) {}
    /// The symbol it is at.
    symbol operator*() const { return symbol(*p_); }
    /// Moves to the next symbol.
    iterator& operator++() {
      ++p_;
      return *this;
    }
    /// Moves to the next symbol and gives where it was.
    iterator operator++(int) {
      iterator before = *this;
      ++p_;
      return before;
    }
    /// Whether both are at the same entry.
    bool operator==(const iterator&) const = default;

   private:
    libmox::mox_symbol* const* p_ = nullptr;
  };

  /// Takes the table mox_read_symbol_table filled, without its null end.
  explicit symbol_table(std::vector<libmox::mox_symbol*> table) : table_(std::move(table)) {}
  /// The first symbol.
  [[nodiscard]] iterator begin() const { return iterator(table_.data()); }
  /// Behind the last symbol.
  [[nodiscard]] iterator end() const { return iterator(table_.data() + table_.size()); }
  /// The number of symbols.
  [[nodiscard]] std::size_t size() const { return table_.size(); }
  /// Symbol `i` (below size()).
  [[nodiscard]] symbol operator[](std::size_t i) const { return symbol(table_[i]); }

 private:
  std::vector<libmox::mox_symbol*> table_;
};

class member_range;

/// A recognised file or archive member, not owned: an archive member stays valid until its walk
/// moves on, a file until it is closed.
class file_view {
 public:
  /// A view of a recognised handle of the C API.
  explicit file_view(libmox::mox* handle) : h_(handle) {}

  /// The file's name; an archive member's own name.
  [[nodiscard]] std::string_view name() const { return h_->file_name; }
  /// Whether the file is an archive.
  [[nodiscard]] bool is_archive() const { return h_->format == libmox::MOX_FORMAT_ARCHIVE; }
  /// Whether the file is a core file.
  [[nodiscard]] bool is_core() const { return h_->format == libmox::MOX_FORMAT_CORE; }
  /// MOX_FORMAT_OBJECT, MOX_FORMAT_ARCHIVE or MOX_FORMAT_CORE.
  [[nodiscard]] libmox::mox_format format() const { return static_cast<libmox::mox_format>(h_->format); }

  /// The sections in their order in the file.
  [[nodiscard]] section_range sections() const { return section_range(h_->sections); }
  /// The first section of that name.
  [[nodiscard]] std::optional<section> find_section(const char* name) const {
    libmox::mox_section* s = libmox::mox_section_by_name(h_, name);
    if (s == nullptr) return std::nullopt;
    return section(s);
  }

  /// The symbol table (empty when the file has none).
  [[nodiscard]] result<symbol_table> symbols() const {
    const std::int64_t bound = libmox::mox_symbol_table_bound(h_);
    if (bound < 0) return error::current(std::string(name()));
    std::vector<libmox::mox_symbol*> table(static_cast<std::size_t>(bound) / sizeof(libmox::mox_symbol*) + 1);
    const std::int64_t count = libmox::mox_read_symbol_table(h_, table.data());
    if (count < 0) return error::current(std::string(name()));
    table.resize(static_cast<std::size_t>(count));
    return symbol_table(std::move(table));
  }

  /// The section's whole contents, decompressed.
  [[nodiscard]] result<std::vector<std::uint8_t>> contents(section s) const {
    std::uint8_t* buffer = nullptr;
    if (!libmox::mox_malloc_and_get_section(h_, s.get(), &buffer)) {
      std::free(buffer);
      return error::current(std::string(name()));
    }
    std::vector<std::uint8_t> bytes(buffer, buffer + (buffer != nullptr ? s.size() : 0));
    std::free(buffer);
    return bytes;
  }
  /// Fills `out` with the section's stored bytes from `offset` on.
  [[nodiscard]] result<void> read(section s, std::span<std::uint8_t> out, std::uint64_t offset = 0) const {
    if (!libmox::mox_section_read(h_, s.get(), out.data(), static_cast<libmox::mox_file_ptr>(offset), out.size()))
      return error::current(std::string(name()));
    return {};
  }

  /// The members of an archive, each recognised as an object or core file; see member_range.
  [[nodiscard]] member_range members() const;

  /// The C API's handle.
  [[nodiscard]] libmox::mox* get() const { return h_; }

 protected:
  libmox::mox* h_;  ///< the handle; null once a file is closed
};

/// The members of an archive, one at a time, for one pass of a range-for loop. Each element is a
/// result: a member that cannot be recognised is an error the loop sees, and the walk goes on
/// after it; a damaged archive is an error too, and the walk ends after it. The end of the members
/// is not an error. A member is closed when the walk moves past it.
class member_range {
 public:
  /// The members of a recognised archive.
  explicit member_range(libmox::mox* archive) : archive_(archive) {}
  member_range(const member_range&) = delete;
  member_range& operator=(const member_range&) = delete;
  ~member_range() { close_current(); }

  /// An input iterator over the walk; all copies share the walk's state.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;  ///< an input iterator: one pass
    using value_type = result<file_view>;  ///< what it gives
    using difference_type = std::ptrdiff_t;  ///< the distance between two
    /// The end of the walk.
    iterator() = default;
    /// At the walk's current element.
    explicit iterator(member_range* range) : range_(range) {}
    /// The current member, or the error in its place.
    const result<file_view>& operator*() const { return *range_->current_; }
    /// A member of the current element.
    const result<file_view>* operator->() const { return &*range_->current_; }
    /// Moves the walk on; the member it was at is closed.
    iterator& operator++() {
      range_->advance();
      return *this;
    }
    /// Whether both are at the end, or both are not.
    bool operator==(const iterator& other) const { return at_end() == other.at_end(); }

   private:
    [[nodiscard]] bool at_end() const { return range_ == nullptr || range_->done_; }
    member_range* range_ = nullptr;
  };

  /// The first element; the walk starts here, once.
  [[nodiscard]] iterator begin() {
    if (!started_) {
      started_ = true;
      advance();
    }
    return iterator(this);
  }
  /// The end of the walk.
  [[nodiscard]] iterator end() { return iterator(); }

 private:
  void close_current() {
    if (member_ != nullptr) static_cast<void>(libmox::mox_close(member_));
    member_ = nullptr;
  }

  void advance() {
    if (done_) return;
    if (stop_after_current_) {
      finish();
      return;
    }
    if (archive_->format != libmox::MOX_FORMAT_ARCHIVE) {
      current_.emplace(error(libmox::MOX_ERR_INVALID_OPERATION, archive_->file_name));
      stop_after_current_ = true;
      return;
    }
    libmox::mox* next = libmox::mox_archive_walk_next(archive_, member_);
    if (next == nullptr) {
      const libmox::mox_error code = libmox::mox_get_error();
      if (code == libmox::MOX_ERR_NO_MORE_MEMBERS) {
        finish();
        return;
      }
      current_.emplace(error(code, archive_->file_name));
      stop_after_current_ = true;
      return;
    }
    close_current();
    member_ = next;
    current_.emplace(recognise(next));
  }

  void finish() {
    close_current();
    current_.reset();
    done_ = true;
  }

  static result<file_view> recognise(libmox::mox* member) {
    if (libmox::mox_recognise(member, libmox::MOX_FORMAT_OBJECT) || libmox::mox_recognise(member, libmox::MOX_FORMAT_CORE))
      return file_view(member);
    std::string name = member->containing_archive != nullptr
                           ? std::string(member->containing_archive->file_name) + "(" + member->file_name + ")"
                           : std::string(member->file_name);
    return error::current(std::move(name));
  }

  libmox::mox* archive_;
  libmox::mox* member_ = nullptr;
  std::optional<result<file_view>> current_;
  bool started_ = false;
  bool stop_after_current_ = false;
  bool done_ = false;
};

inline member_range file_view::members() const { return member_range(h_); }

/// An open, recognised file that closes itself. It may be moved, not copied.
class file : public file_view {
 public:
  /// Opens and recognises a file: as an archive, else an object, else a core file. With no target
  /// name every target is tried.
  [[nodiscard]] static result<file> open(const char* path, const char* target = nullptr) {
    if (auto ready = init(); !ready) return ready.error();
    libmox::mox* handle = libmox::mox_open_read(path, target);
    if (handle == nullptr) return error::current(path);
    file opened(handle);
    for (libmox::mox_format format : {libmox::MOX_FORMAT_ARCHIVE, libmox::MOX_FORMAT_OBJECT, libmox::MOX_FORMAT_CORE})
      if (libmox::mox_recognise(handle, format)) return opened;
    // The object question's answer says most: "file format not recognized", or "ambiguous".
    static_cast<void>(libmox::mox_recognise(handle, libmox::MOX_FORMAT_OBJECT));
    return error::current(path);
  }

  /// Takes the other file's handle, which is left empty.
  file(file&& other) noexcept : file_view(std::exchange(other.h_, nullptr)) {}
  /// Closes this file and takes the other's handle.
  file& operator=(file&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  /// Closes the file; a failure to close goes unreported here, so call close() where it matters.
  ~file() { static_cast<void>(close()); }

  /// Closes the file now; the view is empty afterwards.
  result<void> close() {
    if (h_ == nullptr) return {};
    std::string path = h_->file_name;
    const bool closed = libmox::mox_close(std::exchange(h_, nullptr));
    if (!closed) return error::current(std::move(path));
    return {};
  }
  /// Whether the file is still open.
  [[nodiscard]] bool is_open() const { return h_ != nullptr; }

 private:
  explicit file(libmox::mox* handle) : file_view(handle) {}
};

}  // namespace mox
