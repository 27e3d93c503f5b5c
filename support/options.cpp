// Long-option scanner with argument permutation, and @file response-file expansion.
#include "support/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/checked_alloc.h"

namespace libmox {

int opt_index = 1;
char* opt_argument = nullptr;
int opt_report_errors = 1;
int opt_bad_char = '?';

namespace {

enum class ordering : unsigned char { permute, require_order, return_in_order };

struct scanner_state {
  char* next_char = nullptr;  // inside a group of short options, or null
  int first_operand = 1;      // [first_operand, last_operand) holds the operands skipped so far
  int last_operand = 1;
  ordering order = ordering::permute;
  const char* posixly_correct = nullptr;
  bool initialised = false;
};

scanner_state scanner;

__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
  if (opt_report_errors == 0) return;
  std::fflush(stdout);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

// A lone "-" conventionally names standard input, so it is an operand too.
bool is_operand(const char* argument) { return argument[0] != '-' || argument[1] == '\0'; }

void initialise_scanner(const char* option_string) {
  if (opt_index == 0) opt_index = 1;
  scanner.first_operand = scanner.last_operand = opt_index;
  scanner.next_char = nullptr;
  scanner.posixly_correct = std::getenv("POSIXLY_CORRECT");
  if (option_string[0] == '-') {
    scanner.order = ordering::return_in_order;
  } else if (option_string[0] == '+' || scanner.posixly_correct != nullptr) {
    scanner.order = ordering::require_order;
  } else {
    scanner.order = ordering::permute;
  }
  scanner.initialised = true;
}

// Moves the skipped operands behind the options taken since they were skipped; both blocks keep
// their order.
void move_operands_behind_options(char** argv) {
  std::rotate(argv + scanner.first_operand, argv + scanner.last_operand, argv + opt_index);
  scanner.first_operand += opt_index - scanner.last_operand;
  scanner.last_operand = opt_index;
}

void skip_operands(int argc, char** argv) {
  if (scanner.first_operand != scanner.last_operand && scanner.last_operand != opt_index) {
    move_operands_behind_options(argv);
  } else if (scanner.last_operand != opt_index) {
    scanner.first_operand = opt_index;
  }
  while (opt_index < argc && is_operand(argv[opt_index])) ++opt_index;
  scanner.last_operand = opt_index;
}

void take_rest_as_operands(int argc, char** argv) {
  ++opt_index;
  if (scanner.first_operand != scanner.last_operand && scanner.last_operand != opt_index) {
    move_operands_behind_options(argv);
  } else if (scanner.first_operand == scanner.last_operand) {
    scanner.first_operand = opt_index;
  }
  scanner.last_operand = argc;
  opt_index = argc;
}

// Finds the next option argument. A result means the call ends with it; otherwise `next_char`
// points after the argument's dash (or dashes, when `is_long` comes back true).
std::optional<int> start_next_argument(int argc, char** argv, bool has_long_options, bool& is_long) {
  scanner.last_operand = std::min(scanner.last_operand, opt_index);
  scanner.first_operand = std::min(scanner.first_operand, opt_index);
  if (scanner.order == ordering::permute) skip_operands(argc, argv);
  if (opt_index < argc && std::strcmp(argv[opt_index], "--") == 0) take_rest_as_operands(argc, argv);
  if (opt_index >= argc) {
    if (scanner.first_operand != scanner.last_operand) opt_index = scanner.first_operand;
    return -1;
  }
  if (is_operand(argv[opt_index])) {
    if (scanner.order == ordering::require_order) return -1;
    opt_argument = argv[opt_index++];
    return 1;
  }
  is_long = has_long_options && argv[opt_index][1] == '-';
  scanner.next_char = argv[opt_index] + (is_long ? 2 : 1);
  return std::nullopt;
}

struct long_match {
  const long_option* option = nullptr;
  int index = -1;
  bool ambiguous = false;
};

// An exact name wins at once; otherwise a prefix must be unique, even among entries that would
// behave alike.
long_match find_long_option(const long_option* options, const char* name, std::size_t length) {
  long_match match;
  for (int i = 0; options[i].name != nullptr; ++i) {
    if (std::strncmp(options[i].name, name, length) != 0) continue;
    if (std::strlen(options[i].name) == length) return {&options[i], i, false};
    if (match.option == nullptr) {
      match.option = &options[i];
      match.index = i;
    } else {
      match.ambiguous = true;
    }
  }
  return match;
}

int refuse_long_option(int bad_char, int result) {
  opt_bad_char = bad_char;
  return result;
}

// Takes the option's argument from "=value" or from the next argument: 0 when that works, else
// the scanner's error result.
int take_long_argument(int argc, char** argv, const long_option& option, char* name_end,
                       int missing_result) {
  if (*name_end == '=') {
    if (option.argument_kind != NO_ARGUMENT) {
      opt_argument = name_end + 1;
      return 0;
    }
    report("%s: option `--%s' doesn't allow an argument\n", argv[0], option.name);
    return refuse_long_option(option.value, '?');
  }
  if (option.argument_kind != REQUIRED_ARGUMENT) return 0;
  if (opt_index < argc) {
    opt_argument = argv[opt_index++];
    return 0;
  }
  report("%s: option `%s' requires an argument\n", argv[0], argv[opt_index - 1]);
  return refuse_long_option(option.value, missing_result);
}

int scan_long_option(int argc, char** argv, const long_option* options, int* long_index, int missing_result) {
  char* name = scanner.next_char;
  char* name_end = name + std::strcspn(name, "=");
  scanner.next_char = nullptr;
  const long_match match = find_long_option(options, name, static_cast<std::size_t>(name_end - name));
  if (match.ambiguous) {
    report("%s: option `%s' is ambiguous\n", argv[0], argv[opt_index++]);
    return refuse_long_option(0, '?');
  }
  if (match.option == nullptr) {
    report("%s: unrecognized option `--%s'\n", argv[0], name);
    ++opt_index;
    return refuse_long_option(0, '?');
  }
  ++opt_index;
  if (const int error = take_long_argument(argc, argv, *match.option, name_end, missing_result)) return error;
  if (long_index != nullptr) *long_index = match.index;
  if (match.option->flag != nullptr) {
    *match.option->flag = match.option->value;
    return 0;
  }
  return match.option->value;
}

int scan_short_option(int argc, char** argv, const char* option_string, int missing_result) {
  const char c = *scanner.next_char++;
  const char* letter_entry = c != ':' ? std::strchr(option_string, c) : nullptr;
  if (*scanner.next_char == '\0') ++opt_index;
  if (letter_entry == nullptr) {
    report(scanner.posixly_correct != nullptr ? "%s: illegal option -- %c\n" : "%s: invalid option -- %c\n", argv[0],
           c);
    opt_bad_char = static_cast<unsigned char>(c);
    return '?';
  }
  if (letter_entry[1] != ':') return static_cast<unsigned char>(c);
  // Whatever follows in the group is the argument, so the group ends here either way.
  const bool rest_of_group = *scanner.next_char != '\0';
  if (rest_of_group) {
    opt_argument = scanner.next_char;
    ++opt_index;
  }
  scanner.next_char = nullptr;
  if (rest_of_group || letter_entry[2] == ':') return static_cast<unsigned char>(c);
  if (opt_index < argc) {
    opt_argument = argv[opt_index++];
    return static_cast<unsigned char>(c);
  }
  report("%s: option requires an argument -- %c\n", argv[0], c);
  opt_bad_char = static_cast<unsigned char>(c);
  return missing_result;
}

}  // namespace

int scan_options(int argc, char** argv, const char* option_string, const long_option* long_options,
                 int* long_index) {
  opt_argument = nullptr;
  if (!scanner.initialised || opt_index == 0) initialise_scanner(option_string);
  if (option_string[0] == '-' || option_string[0] == '+') ++option_string;
  const int missing_result = option_string[0] == ':' ? ':' : '?';

  bool is_long = false;
  if (scanner.next_char == nullptr || *scanner.next_char == '\0') {
    if (const auto result = start_next_argument(argc, argv, long_options != nullptr, is_long)) return *result;
  }
  if (is_long) return scan_long_option(argc, argv, long_options, long_index, missing_result);
  return scan_short_option(argc, argv, option_string, missing_result);
}

// ---------------------------------------------------------------------------------------------
// Response files

namespace {

// The whitespace of response files, the same in every locale.
bool is_argument_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_double_quote_escape(char c) { return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n'; }

// A null-terminated vector that doubles its room as it fills.
struct argument_vector {
  std::size_t count = 0;
  std::size_t room = 8;
  char** items = static_cast<char**>(checked_malloc(room * sizeof(char*)));

  argument_vector() { items[0] = nullptr; }

  void push(char* item) {
    if (count + 1 >= room) {
      room *= 2;
      items = static_cast<char**>(checked_realloc(items, room * sizeof(char*)));
    }
    items[count++] = item;
    items[count] = nullptr;
  }
};

// Copies one argument into `out` and returns where the text goes on. Once the blanks before it
// are skipped there is always an argument, even one that a continued line leaves empty: dropping
// it would shift every later operand.
const char* take_argument(const char* in, char* out) {
  char quote = '\0';
  for (; *in != '\0'; ++in) {
    if (quote == '\0' && is_argument_space(*in)) break;
    if (*in == '\\' && in[1] == '\n' && quote != '\'') {
      ++in;  // a continued line
      continue;
    }
    if (quote == '\0' && (*in == '\'' || *in == '"')) {
      quote = *in;
    } else if (quote != '\0' && *in == quote) {
      quote = '\0';
    } else if (*in == '\\' && quote == '\0') {
      if (in[1] != '\0') *out++ = *++in;
    } else if (*in == '\\' && quote == '"' && is_double_quote_escape(in[1])) {
      *out++ = *++in;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return in;
}

// The whole file as text, or null when it cannot be read; the caller frees it.
char* read_response_file(const char* file_name) {
  std::FILE* file = std::fopen(file_name, "r");
  if (file == nullptr) return nullptr;
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  auto* text = static_cast<char*>(checked_malloc(static_cast<std::size_t>(length) + 1));
  const std::size_t got = std::fread(text, 1, static_cast<std::size_t>(length), file);
  if (got < static_cast<std::size_t>(length) && std::ferror(file) != 0) {
    std::free(text);
    std::fclose(file);
    return nullptr;
  }
  text[got] = '\0';
  std::fclose(file);
  return text;
}

std::size_t count_arguments(char* const* argv) {
  std::size_t count = 0;
  while (argv[count] != nullptr) ++count;
  return count;
}

[[noreturn]] void fail_expansion(const char* program, const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: error: %s\n", program, what);
  std::exit(1);
}

// Puts `inserted` (which is consumed) in place of argument `at`.
void splice_arguments(int* argc, char*** argv, int at, char** inserted) {
  const std::size_t added = count_arguments(inserted);
  const auto old_count = static_cast<std::size_t>(*argc);
  char** vector = *argv;
  std::free(vector[at]);
  // Never shrunk before the move: an empty file still moves the arguments after it down.
  vector = static_cast<char**>(checked_realloc(vector, (old_count + 1 + added) * sizeof(char*)));
  std::memmove(vector + at + added, vector + at + 1, (old_count - static_cast<std::size_t>(at)) * sizeof(char*));
  std::memcpy(vector + at, inserted, added * sizeof(char*));
  std::free(inserted);
  *argv = vector;
  *argc = static_cast<int>(old_count + added - 1);
}

// The arguments of the file named by "@name", or null to leave that argument as it is.
char** response_file_arguments(const char* program, const char* file_name) {
  struct stat status {};
  if (stat(file_name, &status) != 0) return nullptr;
  if (S_ISDIR(status.st_mode)) fail_expansion(program, "@-file refers to a directory");
  char* text = read_response_file(file_name);
  if (text == nullptr) return nullptr;
  char** arguments = split_arguments(text);
  std::free(text);
  return arguments;
}

}  // namespace

void expand_response_files(int* argc, char*** argv) {
  if (*argc < 2) return;
  char** const original = *argv;
  // Also what stops a file that names itself.
  int budget = 2000;
  for (int i = 1; i < *argc;) {
    const char* argument = (*argv)[i];
    if (argument[0] != '@') {
      ++i;
      continue;
    }
    if (--budget == 0) fail_expansion((*argv)[0], "too many @-files encountered");
    char** inserted = response_file_arguments((*argv)[0], argument + 1);
    if (inserted == nullptr) {
      ++i;
      continue;
    }
    if (count_arguments(inserted) > static_cast<std::size_t>(INT_MAX - *argc)) {
      free_arguments(inserted);  // more arguments than a count can hold: leave the "@" argument
      ++i;
      continue;
    }
    if (*argv == original) *argv = duplicate_arguments(original);
    // The walk goes on at the first inserted argument, so nested "@" arguments expand too.
    splice_arguments(argc, argv, i, inserted);
  }
}

char** split_arguments(const char* text) {
  if (text == nullptr) return nullptr;
  argument_vector result;
  // No argument can be longer than the whole text.
  auto* buffer = static_cast<char*>(checked_malloc(std::strlen(text) + 1));
  for (;;) {
    while (is_argument_space(*text)) ++text;
    if (*text == '\0') break;
    text = take_argument(text, buffer);
    result.push(checked_strdup(buffer));
  }
  std::free(buffer);
  return result.items;
}

char** duplicate_arguments(char* const* argv) {
  if (argv == nullptr) return nullptr;
  const std::size_t count = count_arguments(argv);
  auto** copy = static_cast<char**>(checked_malloc((count + 1) * sizeof(char*)));
  for (std::size_t i = 0; i < count; ++i) copy[i] = checked_strdup(argv[i]);
  copy[count] = nullptr;
  return copy;
}

void free_arguments(char** argv) {
  if (argv == nullptr) return;
  for (char** item = argv; *item != nullptr; ++item) std::free(*item);
  std::free(argv);
}

}  // namespace libmox
