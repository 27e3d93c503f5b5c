// The diagnostic printer with %pA and %pB, warning capture during recognition, assertions and internal errors.
#include "lib/core/diag.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/core/error.h"
#include "lib/core/handle.h"
#include "lib/core/section.h"
#include "lib/core/target.h"

namespace libmox {

namespace {

// Its address marks a message list no target has claimed; no registered vector can share it.
constexpr mox_target unclaimed_marker{};

}  // namespace

const mox_target* const mox_unclaimed_target = &unclaimed_marker;

namespace {

using diagnostic_handler_fn = void (*)(const char* format, va_list ap);
using assertion_handler_fn = void (*)(const char* format, ...);

constexpr std::size_t capture_buffer_size = 1024;
constexpr int max_messages_per_target = 5;

// Only the address matters: it tells "suppressed" apart from every message list.
char suppressed_marker;

thread_local void* capture_state = nullptr;

enum class arg_kind : std::uint8_t { integer, floating, text, pointer };

// One directive after its "%", as written. Indices are argument slots.
struct directive {
  const char* end = nullptr;
  int index = 0;
  std::string_view flags;
  std::string_view width;
  int width_index = -1;
  bool has_precision = false;
  std::string_view precision;
  int precision_index = -1;
  int h_count = 0;
  int l_count = 0;
  bool has_big_l = false;
  char conversion = 0;
  char extension = 0;
};

[[nodiscard]] bool is_position(const char* p) { return *p >= '1' && *p <= '9' && p[1] == '$'; }

[[nodiscard]] std::string_view take_run(const char*& p, const char* set) {
  const char* start = p;
  while (*p != '\0' && std::strchr(set, *p) != nullptr) ++p;
  return {start, static_cast<std::size_t>(p - start)};
}

// Index of the next argument: the written position, else the running count; every use advances the count.
[[nodiscard]] int take_index(const char*& p, int& running) {
  int index = running++;
  if (is_position(p)) {
    index = *p - '1';
    p += 2;
  }
  return index;
}

// A star takes an int argument; digits stay as written.
void parse_width(const char*& p, int& running, std::string_view& digits, int& star_index) {
  if (*p == '*') {
    ++p;
    star_index = take_index(p, running);
    return;
  }
  digits = take_run(p, "0123456789");
}

void parse_length(const char*& p, directive& d) {
  for (; *p == 'h' || *p == 'l' || *p == 'L'; ++p) {
    if (*p == 'h') ++d.h_count;
    if (*p == 'l') ++d.l_count;
    if (*p == 'L') {
      d.l_count = 2;
      d.has_big_l = true;
    }
  }
}

[[nodiscard]] bool is_conversion(char c) { return c != '\0' && std::strchr("diouxXcefgEGsp", c) != nullptr; }

// Parses the directive whose "%" is just before `p`. Malformed formats come only from the
// library's own strings, so they end the process, naming `caller`.
[[nodiscard]] directive parse_directive(const char* p, int& running, const char* caller) {
  directive d;
  const bool positioned = is_position(p);
  const int position = positioned ? *p - '1' : 0;
  if (positioned) p += 2;
  d.flags = take_run(p, "-+ #0'I");
  parse_width(p, running, d.width, d.width_index);
  if (*p == '.') {
    ++p;
    d.has_precision = true;
    parse_width(p, running, d.precision, d.precision_index);
  }
  parse_length(p, d);
  if (!is_conversion(*p)) MOX_INTERNAL_ERROR(caller);
  d.conversion = *p++;
  d.index = positioned ? position : running;
  ++running;
  if (d.conversion == 'p' && (*p == 'A' || *p == 'B')) d.extension = *p++;
  if (d.index >= MOX_MAX_FORMAT_ARGS || d.width_index >= MOX_MAX_FORMAT_ARGS ||
      d.precision_index >= MOX_MAX_FORMAT_ARGS) {
    MOX_INTERNAL_ERROR(caller);
  }
  d.end = p;
  return d;
}

[[nodiscard]] arg_kind kind_of(char conversion) {
  if (conversion == 's') return arg_kind::text;
  if (conversion == 'p') return arg_kind::pointer;
  if (std::strchr("efgEG", conversion) != nullptr) return arg_kind::floating;
  return arg_kind::integer;
}

// "l" on a floating conversion means double, as the format checker at every call site
// enforces; only "L" announces a long double.
[[nodiscard]] mox_format_arg_tag tag_of(const directive& d) {
  switch (kind_of(d.conversion)) {
    case arg_kind::text:
    case arg_kind::pointer:
      return MOX_ARG_POINTER;
    case arg_kind::floating:
      return d.has_big_l ? MOX_ARG_LONG_DOUBLE : MOX_ARG_DOUBLE;
    case arg_kind::integer:
      break;
  }
  if (d.h_count > 0 || d.l_count == 0) return MOX_ARG_INT;
  return d.l_count == 1 ? MOX_ARG_LONG : MOX_ARG_LONG_LONG;
}

// Calls `visit` for each directive of `format` with the running argument count.
template <class F>
int for_each_directive(const char* format, const char* caller, F&& visit) {
  int running = 0;
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    const directive d = parse_directive(p + 1, running, caller);
    visit(d);
    p = d.end;
  }
  return running;
}

void read_argument(mox_format_arg& arg, va_list* ap) {
  switch (arg.tag) {
    case MOX_ARG_INT:
      arg.value.i = va_arg(*ap, int);
      return;
    case MOX_ARG_LONG:
      arg.value.l = va_arg(*ap, long);
      return;
    case MOX_ARG_LONG_LONG:
      arg.value.ll = va_arg(*ap, long long);
      return;
    case MOX_ARG_DOUBLE:
      arg.value.d = va_arg(*ap, double);
      return;
    case MOX_ARG_LONG_DOUBLE:
      arg.value.ld = va_arg(*ap, long double);
      return;
    case MOX_ARG_POINTER:
      arg.value.p = va_arg(*ap, const void*);
      return;
    case MOX_ARG_NONE:
      break;
  }
  // A position the format skipped leaves no way to step over its argument.
  MOX_INTERNAL_ERROR("_mox_doprnt_scan");
}

}  // namespace

int _mox_doprnt_scan(const char* format, va_list ap, mox_format_arg* args) {
  for (int i = 0; i < MOX_MAX_FORMAT_ARGS; ++i) args[i].tag = MOX_ARG_NONE;
  const int count = for_each_directive(format, "_mox_doprnt_scan", [args](const directive& d) {
    if (d.width_index >= 0) args[d.width_index].tag = MOX_ARG_INT;
    if (d.precision_index >= 0) args[d.precision_index].tag = MOX_ARG_INT;
    args[d.index].tag = tag_of(d);
  });
  // Positioned directives can advance the count past the last slot without naming it.
  if (count > MOX_MAX_FORMAT_ARGS) MOX_INTERNAL_ERROR("_mox_doprnt_scan");
  // A copy, because only a pointer to a va_list may be handed on and still be used afterwards.
  va_list values;
  va_copy(values, ap);
  for (int i = 0; i < count; ++i) read_argument(args[i], &values);
  va_end(values);
  return count;
}

namespace {

// The plain sub-format of one directive, handed to the print routine with a single value.
class sub_format {
 public:
  void add(char c) {
    if (length_ + 1 >= text_.size()) MOX_INTERNAL_ERROR("_mox_doprnt");
    text_[length_++] = c;
    text_[length_] = '\0';
  }
  void add(std::string_view s) {
    for (char c : s) add(c);
  }
  // A star becomes the absolute value of its argument, so a negative width does not left-justify.
  void add_number(std::string_view digits, int star_index, const mox_format_arg* args) {
    if (star_index < 0) {
      add(digits);
      return;
    }
    const int value = args[star_index].value.i;
    const unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    std::array<char, 16> digits_text{};
    std::snprintf(digits_text.data(), digits_text.size(), "%u", magnitude);
    add(std::string_view(digits_text.data()));
  }
  [[nodiscard]] const char* c_str() const { return text_.data(); }

 private:
  std::array<char, 64> text_{};
  std::size_t length_ = 0;
};

// The length letters name the type actually passed, so the value and the conversion always agree.
[[nodiscard]] std::string_view length_letters(const directive& d, mox_format_arg_tag tag) {
  if (d.conversion == 'c' || d.conversion == 's' || d.conversion == 'p') return "";
  switch (tag) {
    case MOX_ARG_LONG:
      return "l";
    case MOX_ARG_LONG_LONG:
      return "ll";
    case MOX_ARG_LONG_DOUBLE:
      return "L";
    case MOX_ARG_INT:
      return d.h_count >= 2 ? "hh" : d.h_count == 1 ? "h" : "";
    default:
      return "";
  }
}

[[nodiscard]] sub_format build_sub_format(const directive& d, const mox_format_arg* args) {
  sub_format f;
  f.add('%');
  f.add(d.flags);
  f.add_number(d.width, d.width_index, args);
  if (d.has_precision) {
    f.add('.');
    f.add_number(d.precision, d.precision_index, args);
  }
  f.add(length_letters(d, tag_of(d)));
  f.add(d.conversion);
  return f;
}

[[nodiscard]] const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }

[[nodiscard]] const mox_group_link* group_of(const mox_section* section) {
  const mox* owner = section->owner;
  if (owner == nullptr || owner->target == nullptr || owner->target->flavour != MOX_FLAVOUR_ELF) return nullptr;
  if (section->format_data == nullptr || (section->flags & MOX_SEC_GROUP) != 0) return nullptr;
  const auto* link = static_cast<const mox_group_link*>(section->format_data);
  if (link->next_in_group == nullptr || link->group_name == nullptr) return nullptr;
  return link;
}

int print_section(mox_print_fn print, void* stream, const void* value) {
  if (value == nullptr) MOX_INTERNAL_ERROR("_mox_doprnt");
  const auto* section = static_cast<const mox_section*>(value);
  const mox_group_link* group = group_of(section);
  if (group != nullptr) return print(stream, "%s[%s]", shown(section->name), group->group_name);
  return print(stream, "%s", shown(section->name));
}

// Members of a thin archive live in files of their own, so they go by their own names.
int print_handle(mox_print_fn print, void* stream, const void* value) {
  if (value == nullptr) MOX_INTERNAL_ERROR("_mox_doprnt");
  const auto* handle = static_cast<const mox*>(value);
  const mox* archive = handle->containing_archive;
  if (archive != nullptr && archive->thin_archive == 0) {
    return print(stream, "%s(%s)", shown(archive->file_name), shown(handle->file_name));
  }
  return print(stream, "%s", shown(handle->file_name));
}

// %c takes an int whatever length letters were written.
[[nodiscard]] int character_value(const mox_format_arg& arg, mox_format_arg_tag tag) {
  if (tag == MOX_ARG_LONG) return static_cast<int>(arg.value.l);
  if (tag == MOX_ARG_LONG_LONG) return static_cast<int>(arg.value.ll);
  return arg.value.i;
}

int print_directive(mox_print_fn print, void* stream, const directive& d, const mox_format_arg* args) {
  const mox_format_arg& arg = args[d.index];
  if (d.extension == 'A') return print_section(print, stream, arg.value.p);
  if (d.extension == 'B') return print_handle(print, stream, arg.value.p);
  const sub_format f = build_sub_format(d, args);
  if (d.conversion == 'c') return print(stream, f.c_str(), character_value(arg, tag_of(d)));
  switch (tag_of(d)) {
    case MOX_ARG_INT:
      return print(stream, f.c_str(), arg.value.i);
    case MOX_ARG_LONG:
      return print(stream, f.c_str(), arg.value.l);
    case MOX_ARG_LONG_LONG:
      return print(stream, f.c_str(), arg.value.ll);
    case MOX_ARG_DOUBLE:
      return print(stream, f.c_str(), arg.value.d);
    case MOX_ARG_LONG_DOUBLE:
      return print(stream, f.c_str(), arg.value.ld);
    case MOX_ARG_POINTER:
      if (d.conversion == 's') return print(stream, f.c_str(), shown(static_cast<const char*>(arg.value.p)));
      return print(stream, f.c_str(), arg.value.p);
    case MOX_ARG_NONE:
      break;
  }
  MOX_INTERNAL_ERROR("_mox_doprnt");
}

}  // namespace

// The walk steps over each piece by its own length, not by what `print` reports: a bounded
// sink that has run out of room must not stall it.
int _mox_doprnt(mox_print_fn print, void* stream, const char* format, const mox_format_arg* args) {
  int result = 0;
  int running = 0;
  const char* p = format;
  while (*p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) return print(stream, "%s", p);
    if (percent != p) {
      result = print(stream, "%.*s", static_cast<int>(percent - p), p);
      p = percent;
    } else if (p[1] == '%') {
      result = print(stream, "%%");
      p += 2;
    } else {
      const directive d = parse_directive(p + 1, running, "_mox_doprnt");
      result = print_directive(print, stream, d, args);
      p = d.end;
    }
    if (result == -1) return -1;
  }
  return result;
}

namespace {

int file_print(void* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int file_print(void* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = std::vfprintf(static_cast<FILE*>(stream), format, ap);
  va_end(ap);
  return n;
}

void print_to_stderr(const char* format, va_list ap) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", _mox_program_name());
  std::array<mox_format_arg, MOX_MAX_FORMAT_ARGS> args{};
  _mox_doprnt_scan(format, ap, args.data());
  _mox_doprnt(file_print, stderr, format, args.data());
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// A fixed buffer that keeps what fits and reports, like snprintf, what each piece would have needed.
struct bounded_sink {
  std::array<char, capture_buffer_size> text{};
  std::size_t used = 0;
};

int bounded_print(void* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int bounded_print(void* stream, const char* format, ...) {
  auto* sink = static_cast<bounded_sink*>(stream);
  const std::size_t room = sink->text.size() - sink->used;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(sink->text.data() + sink->used, room, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  sink->used += std::min(static_cast<std::size_t>(n), room - 1);
  return n;
}

// The record of the target now installed in the recognised handle, created when it has none.
[[nodiscard]] mox_message_list* record_for_current_target(mox_message_list* first) {
  const mox_target* current = first->handle->target;
  if (first->target == mox_unclaimed_target) {
    first->target = current;
    return first;
  }
  mox_message_list* last = first;
  for (mox_message_list* r = first; r != nullptr; r = r->next) {
    if (r->target == current) return r;
    last = r;
  }
  // Recognition must go on undisturbed, so a failed allocation drops the message without an error code.
  auto* record = static_cast<mox_message_list*>(std::malloc(sizeof(mox_message_list)));
  if (record == nullptr) return nullptr;
  *record = mox_message_list{first->handle, current, nullptr, nullptr};
  last->next = record;
  return record;
}

void append_message(mox_message_list* record, std::string_view text) {
  mox_message** tail = &record->messages;
  int count = 0;
  for (; *tail != nullptr; tail = &(*tail)->next) ++count;
  if (count >= max_messages_per_target) return;
  auto* message = static_cast<mox_message*>(std::malloc(sizeof(mox_message) + text.size() + 1));
  if (message == nullptr) return;
  message->next = nullptr;
  char* copy = reinterpret_cast<char*>(message + 1);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *tail = message;
}

void capture(mox_message_list* first, const char* format, va_list ap) {
  std::array<mox_format_arg, MOX_MAX_FORMAT_ARGS> args{};
  _mox_doprnt_scan(format, ap, args.data());
  bounded_sink sink;
  _mox_doprnt(bounded_print, &sink, format, args.data());
  mox_message_list* record = record_for_current_target(first);
  if (record != nullptr) append_message(record, std::string_view(sink.text.data(), sink.used));
}

diagnostic_handler_fn diagnostic_handler = print_to_stderr;

std::atomic<mox_message_fn> message_receiver = nullptr;
std::atomic<void*> message_context = nullptr;

void hand_to_receiver(mox_message_fn receive, const char* format, va_list ap) {
  std::array<mox_format_arg, MOX_MAX_FORMAT_ARGS> args{};
  _mox_doprnt_scan(format, ap, args.data());
  bounded_sink sink;
  _mox_doprnt(bounded_print, &sink, format, args.data());
  sink.text[sink.used] = '\0';
  receive(sink.text.data(), message_context.load());
}

void diagnostic_v(const char* format, va_list ap) {
  if (capture_state == &suppressed_marker) return;
  if (capture_state != nullptr) {
    capture(static_cast<mox_message_list*>(capture_state), format, ap);
    return;
  }
  if (mox_message_fn receive = message_receiver.load(); receive != nullptr) {
    hand_to_receiver(receive, format, ap);
    return;
  }
  diagnostic_handler(format, ap);
}

void pass_assertion_on(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pass_assertion_on(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  diagnostic_v(format, ap);
  va_end(ap);
}

assertion_handler_fn assertion_handler = pass_assertion_on;

}  // namespace

void _mox_diagnostic(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  diagnostic_v(format, ap);
  va_end(ap);
}

void* _mox_capture_messages(mox_message_list* first) {
  void* previous = capture_state;
  capture_state = previous == nullptr ? static_cast<void*>(first) : static_cast<void*>(&suppressed_marker);
  return previous;
}

void _mox_restore_capture(void* previous) { capture_state = previous; }

void _mox_free_captured(mox_message_list* first) {
  for (mox_message_list* record = first; record != nullptr;) {
    for (mox_message* m = record->messages; m != nullptr;) {
      mox_message* next = m->next;
      std::free(m);
      m = next;
    }
    mox_message_list* next = record->next;
    if (record != first) std::free(record);
    record = next;
  }
  first->messages = nullptr;
  first->next = nullptr;
}

void mox_set_message_receiver(mox_message_fn receive, void* context) {
  message_context.store(context);
  message_receiver.store(receive);
}

const char* mox_version_text() { return MOX_VERSION_TEXT; }

void _mox_install_default_handlers() {
  diagnostic_handler = print_to_stderr;
  assertion_handler = pass_assertion_on;
}

void _mox_assert_failed(const char* file, int line) {
  assertion_handler("MOX %s assertion fail %s:%d", MOX_VERSION_TEXT, file, line);
}

void _mox_internal_error(const char* file, int line, const char* function) {
  std::fflush(stdout);
  if (function != nullptr) {
    std::fprintf(stderr, "%s: MOX %s internal error, aborting at %s:%d in %s\n", _mox_program_name(),
                 MOX_VERSION_TEXT, file, line, function);
  } else {
    std::fprintf(stderr, "%s: MOX %s internal error, aborting at %s:%d\n", _mox_program_name(), MOX_VERSION_TEXT,
                 file, line);
  }
  std::fputs("Please report this bug.\n", stderr);
  std::fflush(stderr);
  // Exit handlers could run into the very state that is broken, so none run.
  std::_Exit(1);
}

}  // namespace libmox
