// Per-thread shelves of dropped records, kept for the next record of their kind.
#pragma once

#include <array>

namespace libmox {

/// AddressSanitizer must see every release, or a kept record would hide a use after it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool releases_are_checked = true;
#elif defined(__has_feature)
inline constexpr bool releases_are_checked = __has_feature(address_sanitizer);
#else
inline constexpr bool releases_are_checked = false;
#endif

/// Records that come and go one after another (pools, handle records, member records along an
/// archive walk) are kept, up to `Limit` of them per thread, for the next request instead of
/// going back to the allocator each time. `Release{}(record)` frees one; the records a thread
/// still keeps are freed when it ends, and records dropped after that go back at once.
/// Nothing is kept when releases are checked.
template <class T, unsigned Limit, class Release>
class thread_spares {
 public:
  static constexpr unsigned limit = releases_are_checked ? 0 : Limit;

  /// A kept record, or null when there is none.
  [[nodiscard]] static T* take() {
    if (count_ == 0) return nullptr;
    return items_[--count_];
  }
  /// Whether a record dropped now would be kept.
  [[nodiscard]] static bool has_room() { return count_ < limit && !closed_; }
  /// Keeps the record when there is room; false when the caller must free it itself.
  [[nodiscard]] static bool keep(T* record) {
    if (!has_room()) return false;
    static_cast<void>(&reaper_);  // the first use on a thread arranges the clean-up at its end
    items_[count_++] = record;
    return true;
  }

 private:
  struct reaper {
    reaper() = default;
    reaper(const reaper&) = delete;
    reaper& operator=(const reaper&) = delete;
    ~reaper() {
      while (count_ != 0) Release{}(items_[--count_]);
      closed_ = true;
    }
  };
  static thread_local inline std::array<T*, limit> items_{};
  static thread_local inline unsigned count_ = 0;
  static thread_local inline bool closed_ = false;
  static thread_local inline reaper reaper_;
};

}  // namespace libmox
