// The mox object-file library's C API: handles, sections, symbols, archives, errors and messages.
// Everything is in namespace libmox; <mox/mox.hpp> adds a C++ layer on top.
#pragma once

#if __cplusplus < 202002L
#error "the mox headers need C++20 or newer (-std=c++20)"
#endif

#include <array>
#include <cstdint>
#include <type_traits>

/// The C API of the mox object-file library.
namespace libmox {

struct mox;
struct mox_section;
struct mox_symbol;
struct mox_target;
struct mox_arch_entry;
struct mox_iovec;
struct mox_read_window;
struct object_pool;
struct open_hash_table;
struct mox_hash_table;

/// @name Errors, messages and initialisation
/// @{

/// Why the last library call of the calling thread failed; mox_error_text gives its message.
enum mox_error : std::uint32_t {
  MOX_ERR_NONE,  ///< no error
  MOX_ERR_SYSTEM_CALL,  ///< a system call failed; the text is the system's own
  MOX_ERR_INVALID_TARGET,  ///< no target of that name
  MOX_ERR_WRONG_FORMAT,  ///< the file is not in the format asked for
  MOX_ERR_WRONG_MEMBER_FORMAT,  ///< an archive's first member is an object of another target
  MOX_ERR_INVALID_OPERATION,  ///< the call does not apply to this handle or section
  MOX_ERR_NO_MEMORY,  ///< an allocation failed
  MOX_ERR_NO_SYMBOLS,  ///< the file has no symbol table
  MOX_ERR_NO_ARCHIVE_INDEX,  ///< the archive has no symbol map
  MOX_ERR_NO_MORE_MEMBERS,  ///< the end of an archive's members
  MOX_ERR_MALFORMED_ARCHIVE,  ///< an archive's headers or tables are damaged
  MOX_ERR_DSO_MISSING,  ///< linking only
  MOX_ERR_FORMAT_NOT_RECOGNIZED,  ///< no target reads the file
  MOX_ERR_FORMAT_AMBIGUOUS,  ///< several targets read the file equally well
  MOX_ERR_NO_CONTENTS,  ///< the section has no bytes in the file
  MOX_ERR_NONREPRESENTABLE_SECTION,  ///< the output format cannot hold the section
  MOX_ERR_NO_DEBUG_SECTION,  ///< linking only
  MOX_ERR_BAD_VALUE,  ///< an argument or a value in the file is out of range
  MOX_ERR_FILE_TRUNCATED,  ///< the file ends before the data it announces
  MOX_ERR_FILE_TOO_BIG,  ///< a value does not fit the output format
  MOX_ERR_CANNOT_HANDLE,  ///< a feature of the file is not supported
  MOX_ERR_READING_INPUT,  ///< "error reading NAME: MESSAGE" about one input; the text names it
  MOX_ERR_INVALID_CODE,  ///< never set; the text of any code out of range
};

/// The message of each code, as mox_error_text gives it (the input error's is the template of its text).
inline constexpr std::array<const char*, 23> mox_error_messages = {
    "no error",
    "system call error",
    "invalid mox target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run ranlib to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "sorry, cannot handle this file",
    "error reading %s: %s",
    "#<invalid error code>",
};
static_assert(mox_error_messages.size() == MOX_ERR_INVALID_CODE + 1);

/// The ABI number the library hands to its client at initialisation.
inline constexpr int MOX_ABI_VERSION = 272;

/// The calling thread's current error: the reason of its last failed call. Each thread has its own.
[[nodiscard]] mox_error mox_get_error();
/// Sets the calling thread's current error; a code above MOX_ERR_CANNOT_HANDLE ends the process
/// as an internal error.
void mox_set_error(mox_error code);

/// The message of `code`: for MOX_ERR_SYSTEM_CALL the system's text of errno as it is now, for
/// MOX_ERR_READING_INPUT this thread's last input error. The library owns the text; a later error
/// may replace it.
[[nodiscard]] const char* mox_error_text(mox_error code);
/// Flushes standard output and writes "PREFIX: MESSAGE" (the message alone for a null or empty
/// prefix) of the current error to standard error.
void mox_print_error(const char* prefix);

/// Stores the pointer, not a copy; "MOX" is used while none is stored.
void mox_set_program_name(const char* name);

/// Sets up the library; call it once before anything else and compare the result with
/// MOX_ABI_VERSION: a different number means the library does not match these headers.
[[nodiscard]] int mox_init_library();

/// The library's version text, as version banners show it: "(ZOT tools) 1.0.0".
[[nodiscard]] const char* mox_version_text();

/// Receives one message of the library: the finished text, without the program name in front or
/// a line feed behind it, and the context given with the receiver.
using mox_message_fn = void (*)(const char* text, void* context);
/// Sends the library's warnings and error messages, which otherwise go to standard error after
/// the program name, to `receive` instead; null goes back to standard error. The receiver is
/// shared by all threads; a message longer than 1023 bytes reaches it cut short. Messages about a
/// file whose format is being recognised reach it only once that file's target is known.
void mox_set_message_receiver(mox_message_fn receive, void* context);
/// @}

/// @name Handles
/// @{

/// An address.
using mox_vma = std::uint64_t;
/// A size in bytes.
using mox_size_type = std::uint64_t;
/// A position in a file.
using mox_file_ptr = std::int64_t;

/// What a recognised handle turned out to be; MOX_FORMAT_UNKNOWN until mox_recognise succeeds.
enum mox_format : std::uint8_t {
  MOX_FORMAT_UNKNOWN,  ///< not recognised (yet)
  MOX_FORMAT_OBJECT,  ///< an object file or program
  MOX_FORMAT_ARCHIVE,  ///< an archive of members
  MOX_FORMAT_CORE,  ///< a core file
};
/// Whether a handle reads, writes or both.
enum mox_direction : std::uint8_t {
  MOX_DIR_NONE,  ///< neither yet
  MOX_DIR_READ,  ///< opened for reading
  MOX_DIR_WRITE,  ///< opened for writing
  MOX_DIR_BOTH,  ///< reading and writing
};

/// A handle's flags: MOX_HAS_RELOCS ... MOX_NO_SECTION_HEADER.
using mox_flagword = std::uint32_t;
inline constexpr mox_flagword MOX_NO_FLAGS = 0x0;  ///< no flag set
inline constexpr mox_flagword MOX_HAS_RELOCS = 0x1;  ///< the file holds relocations
inline constexpr mox_flagword MOX_EXECUTABLE = 0x2;  ///< directly executable
inline constexpr mox_flagword MOX_HAS_LINENO = 0x4;  ///< has line-number information
inline constexpr mox_flagword MOX_HAS_DEBUG = 0x8;  ///< has debugging information
inline constexpr mox_flagword MOX_HAS_SYMBOLS = 0x10;  ///< has a symbol table
inline constexpr mox_flagword MOX_HAS_LOCALS = 0x20;  ///< has local symbols
inline constexpr mox_flagword MOX_DYNAMIC = 0x40;  ///< a dynamic object
inline constexpr mox_flagword MOX_WRITE_PROTECTED_TEXT = 0x80;  ///< text is write-protected
inline constexpr mox_flagword MOX_PAGED = 0x100;  ///< demand-paged
inline constexpr mox_flagword MOX_TRADITIONAL_LAYOUT = 0x400;  ///< write the traditional form (archive member names cut short, no long-name table)
inline constexpr mox_flagword MOX_IN_MEMORY = 0x800;  ///< the bytes live in a memory buffer (mox_open_memory)
inline constexpr mox_flagword MOX_REPRODUCIBLE_OUTPUT = 0x2000;  ///< write fixed dates, owners and modes into archive member headers
inline constexpr mox_flagword MOX_COMPRESS = 0x4000;  ///< compress debugging sections on output
inline constexpr mox_flagword MOX_DECOMPRESS = 0x8000;  ///< present compressed sections decompressed (set before recognition)
inline constexpr mox_flagword MOX_PLUGIN = 0x10000;  ///< an LTO plug-in's substitute object
inline constexpr mox_flagword MOX_COMPRESS_ELF_FORMAT = 0x20000;  ///< compress with ELF compression headers
inline constexpr mox_flagword MOX_CONVERT_ELF_COMMON = 0x40000;  ///< convert common symbols on ELF output
inline constexpr mox_flagword MOX_USE_ELF_COMMON = 0x80000;  ///< use the ELF common symbol type on output
inline constexpr mox_flagword MOX_MEMBER_FULL_PATH = 0x100000;  ///< keep a member's whole path in the archive member names written
inline constexpr mox_flagword MOX_CLOSED_BY_CACHE = 0x200000;  ///< the open-file cache closed the file; the next use reopens it by name
inline constexpr mox_flagword MOX_COMPRESS_ZSTD = 0x400000;  ///< compress with zstd on output (not supported)
inline constexpr mox_flagword MOX_NO_SECTION_HEADER = 0x800000;  ///< write no ELF section header table

// The section table a handle embeds; its workings are the library's own.
/// The link header at the start of every hash table entry.
struct mox_hash_entry {
  mox_hash_entry* next;  ///< next entry in the bucket
  const char* key;  ///< the entry's name
  std::uint32_t hash;  ///< hash of the name
};

/// Constructor: allocates the entry from the table when given null, then initialises it.
using mox_hash_new_entry_fn = mox_hash_entry* (*)(mox_hash_entry* entry, mox_hash_table* table, const char* key);

/// A chained string-keyed hash table.
struct mox_hash_table {
  mox_hash_entry** buckets;  ///< the bucket array
  mox_hash_new_entry_fn new_entry;  ///< entry constructor
  object_pool* pool;  ///< pool of entries and keys
  std::uint32_t size;  ///< number of buckets
  std::uint32_t count;  ///< number of entries
  std::uint32_t entry_size;  ///< bytes per entry
  unsigned frozen : 1;  ///< no growth while set
  unsigned index_put_off : 1;  ///< entries are kept in `unindexed` until the first lookup
  std::uint64_t index_reserve;  ///< entries to make room for when the put-off index is built
  mox_hash_entry* unindexed;  ///< entries not yet in the buckets, oldest first, linked by `next`
  mox_hash_entry* last_unindexed;  ///< the newest of them
};

/// One open file, archive member or memory image, made and released by the library. Programs read
/// the fields up to `direction` (and write `user_data`): their places are fixed while
/// MOX_ABI_VERSION and the shared library's version stay the same. Every field behind them is the
/// library's own and may change from one release to the next.
struct mox {
  const char* file_name;  ///< name the handle was opened with; an archive member's own name
  mox_section* sections;  ///< the first section; each section's next leads to the one after it
  mox* containing_archive;  ///< archive that holds this member, or null
  void* user_data;  ///< free for the application
  mox_flagword flags;  ///< MOX_HAS_RELOCS ... MOX_NO_SECTION_HEADER bits
  std::uint32_t section_count;  ///< number of sections in the list
  std::uint8_t format;  ///< a mox_format
  std::uint8_t direction;  ///< a mox_direction

  // The library's own state from here on.
  const mox_target* target;  ///< target vector that reads the handle
  void* stream;  ///< the byte source
  const mox_iovec* io;  ///< byte operations for the stream
  mox* cache_prev;  ///< open-file cache link
  mox* cache_next;  ///< open-file cache link
  mox_read_window* read_window;  ///< the open-file cache's bytes of the file; none while closed
  std::uint64_t position;  ///< position in the outermost file
  std::int32_t mtime;  ///< modification time, when has_mtime
  std::uint32_t id;  ///< creation number

  unsigned last_io : 2;  ///< the last byte operation
  unsigned reopenable : 1;  ///< the cache may close and reopen the file
  unsigned target_by_default : 1;  ///< the target was not chosen by name
  unsigned was_opened : 1;  ///< the file has been opened once
  unsigned has_mtime : 1;  ///< mtime overrides the file's time
  unsigned hide_symbols : 1;  ///< symbols are not exported (linking)
  unsigned output_started : 1;  ///< contents have been written; sections are fixed
  unsigned has_symbol_map : 1;  ///< archive has, or is written with, a symbol map
  unsigned thin_archive : 1;  ///< archive is, or is written as, a thin archive
  unsigned no_member_cache : 1;  ///< opened members are not cached
  unsigned linker_input : 1;  ///< opened as input to a link: debugging sections take their plain names
  unsigned plugin_state : 2;  ///< what the LTO plug-in said
  unsigned plugin_output : 1;  ///< an LTO plug-in output
  unsigned lto_kind : 3;  ///< a mox_lto_kind
  unsigned in_format_check : 1;  ///< recognition is running on the handle

  mox* plugin_substitute;  ///< object an LTO plug-in substituted
  std::uint64_t base_offset;  ///< offset of the bytes in their container
  std::uint64_t header_end;  ///< archive position behind the member header
  mox_hash_table section_table;  ///< sections by name
  mox_section* last_section;  ///< last section
  mox_section* object_only_section;  ///< the ".zot_object_only" section, if any
  std::int32_t plugin_descriptor;  ///< LTO plug-in descriptor, or -1
  std::uint32_t archive_plugin_fd_opens;  ///< opens of that descriptor
  std::uint64_t allocated_bytes;  ///< bytes requested from the pool
  mox_vma entry_address;  ///< entry address of an object file
  mox_symbol** output_symbols;  ///< symbols an output handle writes
  std::uint32_t symbol_count;  ///< number of symbols
  std::uint32_t dynamic_symbol_count;  ///< number of dynamic symbols
  const mox_arch_entry* architecture_entry;  ///< architecture and machine
  std::uint64_t cached_size;  ///< file size cache
  void* member_data;  ///< archive member record
  mox* next_written_member;  ///< next member of an archive being written; links a thin archive's nested archives too
  mox* first_written_member;  ///< first member of an archive being written
  mox* nested_archives;  ///< nested archives a thin archive opened
  open_hash_table* member_cache;  ///< members an archive has open, by header position
  void* format_data;  ///< the target's private data
  object_pool* pool;  ///< the handle's memory pool
  const void* build_identifier;  ///< build identifier, or null
  bool damage_warned;  ///< the file was found damaged
};

/// Whether the handle was opened for reading.
[[nodiscard]] inline bool mox_is_readable(const mox* handle) {
  return handle->direction == MOX_DIR_READ || handle->direction == MOX_DIR_BOTH;
}
/// Whether the handle was opened for writing.
[[nodiscard]] inline bool mox_is_writable(const mox* handle) {
  return handle->direction == MOX_DIR_WRITE || handle->direction == MOX_DIR_BOTH;
}

/// Opens the named file for reading with the named target, or with the default target and every
/// other one open to recognition when `target_name` is null; the new handle is the caller's to close
/// with mox_close. Null with "invalid mox target" or "system call error".
[[nodiscard]] mox* mox_open_read(const char* file_name, const char* target_name);
/// Opens a copy of `size` bytes as an in-memory handle named `name`, the caller's to close; null
/// with the error. Members of an archive held in memory cannot be opened ("malformed archive").
[[nodiscard]] mox* mox_open_memory(const char* name, const char* target_name, const void* bytes, std::uint64_t size);
/// Finishes a written file, then releases the handle and everything it allocated (its sections,
/// symbols and names); the handle is gone even when this fails. False when finishing or closing
/// the file failed.
[[nodiscard]] bool mox_close(mox* handle);
/// Releases the handle like mox_close without finishing a file being written.
[[nodiscard]] bool mox_close_no_write(mox* handle);
/// Gives the handle a copy of `name` in its pool and returns it; null with "memory exhausted", or
/// with "invalid operation" when the open-file cache has closed the handle's file.
[[nodiscard]] const char* mox_set_file_name(mox* handle, const char* name);
/// A block of `size` bytes from the handle's pool, freed with the handle; null with "memory
/// exhausted", also for 2^31 bytes or more.
[[nodiscard]] void* mox_alloc(mox* handle, std::uint64_t size);
/// mox_alloc with the block cleared.
[[nodiscard]] void* mox_alloc_zeroed(mox* handle, std::uint64_t size);
/// Frees a block of the handle's pool and everything allocated from the pool after it.
void mox_release(mox* handle, void* block);

/// Frees a block the library allocated on the general heap for the caller (section contents from
/// mox_malloc_and_get_section, name lists).
void mox_heap_free(void* block);
/// @}

/// @name Architectures and machines
/// @{

/// An architecture family; the machine numbers within it tell its members apart.
enum mox_architecture : std::uint32_t {
  MOX_ARCH_UNKNOWN = 0,  ///< not known
  MOX_ARCH_AVR = 58,  ///< the AVR family
};

/// One architecture and machine.
struct mox_arch_entry {
  std::int32_t word_bits;  ///< bits in a word
  std::int32_t address_bits;  ///< bits in an address
  std::int32_t byte_bits;  ///< bits in a byte
  mox_architecture architecture;  ///< the architecture
  std::uint32_t machine;  ///< the machine number within it
  const char* architecture_name;  ///< name of the architecture
  const char* display_name;  ///< name of the machine as printed
  std::uint32_t section_alignment;  ///< default section alignment (power of two)
  bool is_default;  ///< the architecture's default machine
  /// The entry two machines are compatible through, or null.
  const mox_arch_entry* (*compatible)(const mox_arch_entry* a, const mox_arch_entry* b);
  /// Whether a name names this entry.
  bool (*scan)(const mox_arch_entry* entry, const char* text);
  /// A fill pattern for code or data gaps.
  void* (*fill)(std::uint64_t count, bool big_endian, bool code);
  const mox_arch_entry* next;  ///< next machine of the architecture
  std::int32_t max_reloc_offset;  ///< largest relocation offset
};

/// The entry of a handle whose architecture is not known.
extern const mox_arch_entry mox_unknown_arch;

/// The constant entry of that architecture and machine (machine 0: the architecture's default), or
/// null.
[[nodiscard]] const mox_arch_entry* mox_arch_lookup(mox_architecture architecture, std::uint32_t machine);
/// Sets the handle's architecture and machine; false with "bad value", and the unknown entry set,
/// when there is no such entry.
[[nodiscard]] bool mox_arch_set(mox* handle, mox_architecture architecture, std::uint32_t machine);
/// The constant entry a name such as "avr:25" or "avr5" names, or null.
[[nodiscard]] const mox_arch_entry* mox_arch_scan(const char* text);
/// Null-terminated list of every display name, on the general heap; the caller frees the list
/// with mox_heap_free, not the names. Null with "memory exhausted".
[[nodiscard]] const char** mox_arch_names();
/// The display name of that architecture and machine ("avr:5"), or null when there is none.
[[nodiscard]] const char* mox_arch_display_name(mox_architecture architecture, std::uint32_t machine);
/// The display name of the handle's architecture and machine; "unknown" before a reader sets them.
[[nodiscard]] const char* mox_handle_arch_name(const mox* handle);
/// The handle's architecture.
[[nodiscard]] mox_architecture mox_handle_architecture(const mox* handle);
/// The handle's machine number within its architecture.
[[nodiscard]] std::uint32_t mox_handle_machine(const mox* handle);
/// Bits in a byte of the handle's architecture.
[[nodiscard]] int mox_handle_byte_bits(const mox* handle);
/// Bits in an address of the handle's architecture.
[[nodiscard]] int mox_handle_address_bits(const mox* handle);
/// The handle's constant architecture entry; mox_unknown_arch before a reader sets it.
[[nodiscard]] const mox_arch_entry* mox_handle_arch_entry(const mox* handle);
/// Octets per addressable byte of that architecture and machine; 1 when there is no such entry.
[[nodiscard]] unsigned mox_arch_octets_per_byte(mox_architecture architecture, std::uint32_t machine);
/// Octets per addressable byte for addresses in the section (null: in the handle).
[[nodiscard]] unsigned mox_section_octets_per_byte(const mox* handle, const mox_section* section);
/// The entry two handles' machines are compatible through, or null; with `accept_unknown` a
/// handle of unknown architecture goes with anything.
[[nodiscard]] const mox_arch_entry* mox_arch_compatible(const mox* a, const mox* b, bool accept_unknown);
/// `count` zero bytes on the general heap, the caller's to free with mox_heap_free; null with
/// "memory exhausted".
[[nodiscard]] void* mox_arch_zero_fill(std::uint64_t count, bool big_endian, bool code);
/// @}

/// @name Sections and symbols
/// @{

/// A section's flags: MOX_SEC_ALLOCATED ... MOX_SEC_OCTETS.
using mox_section_flags = std::uint32_t;
inline constexpr mox_section_flags MOX_SEC_NO_FLAGS = 0x0;  ///< no flag set
inline constexpr mox_section_flags MOX_SEC_ALLOCATED = 0x1;  ///< occupies memory at run time
inline constexpr mox_section_flags MOX_SEC_LOADED = 0x2;  ///< contents are loaded at run time
inline constexpr mox_section_flags MOX_SEC_RELOCS = 0x4;  ///< the section has relocations
inline constexpr mox_section_flags MOX_SEC_READ_ONLY = 0x8;  ///< read-only
inline constexpr mox_section_flags MOX_SEC_CODE = 0x10;  ///< executable code
inline constexpr mox_section_flags MOX_SEC_DATA = 0x20;  ///< data
inline constexpr mox_section_flags MOX_SEC_ROM = 0x40;  ///< a read-only memory image (the text formats)
inline constexpr mox_section_flags MOX_SEC_CONSTRUCTOR = 0x80;  ///< a constructor table; reads give zeros
inline constexpr mox_section_flags MOX_SEC_HAS_CONTENTS = 0x100;  ///< has bytes in the file (without it: zero-filled, like .bss)
inline constexpr mox_section_flags MOX_SEC_NEVER_LOAD = 0x200;  ///< never loaded
inline constexpr mox_section_flags MOX_SEC_THREAD_LOCAL = 0x400;  ///< thread-local storage
inline constexpr mox_section_flags MOX_SEC_COMMON = 0x1000;  ///< the section of common symbols (only the standard "*COM*" section)
inline constexpr mox_section_flags MOX_SEC_DEBUGGING = 0x2000;  ///< debugging information
inline constexpr mox_section_flags MOX_SEC_IN_MEMORY = 0x4000;  ///< the section's contents field holds its bytes
inline constexpr mox_section_flags MOX_SEC_EXCLUDE = 0x8000;  ///< excluded from links
inline constexpr mox_section_flags MOX_SEC_SORT_ENTRIES = 0x10000;  ///< entries are to be sorted (linking)
inline constexpr mox_section_flags MOX_SEC_LINK_ONCE = 0x20000;  ///< keep one copy when linking
inline constexpr mox_section_flags MOX_SEC_LINKER_CREATED = 0x100000;  ///< made by the linker
inline constexpr mox_section_flags MOX_SEC_SMALL_DATA = 0x400000;  ///< a small-data section
inline constexpr mox_section_flags MOX_SEC_MERGE = 0x800000;  ///< mergeable entries of entry_size bytes
inline constexpr mox_section_flags MOX_SEC_STRINGS = 0x1000000;  ///< mergeable strings
inline constexpr mox_section_flags MOX_SEC_GROUP = 0x2000000;  ///< a section-group header
inline constexpr mox_section_flags MOX_SEC_OCTETS = 0x40000000;  ///< addresses and sizes count octets, whatever the architecture's byte size

/// Values of a section's compression_state.
enum mox_compression_state : std::uint8_t {
  MOX_COMPRESSION_NONE,  ///< stored as it is
  MOX_COMPRESSION_FOR_OUTPUT,  ///< to be compressed when written
  MOX_COMPRESSION_ZLIB_INPUT,  ///< stored compressed with zlib; read decompressed
  MOX_COMPRESSION_ZSTD_INPUT,  ///< stored compressed with zstd, which cannot be read
};

/// One section of a handle, or one of the four shared standard sections; it belongs to its handle.
/// Programs read the fields up to `size`: their places are fixed while MOX_ABI_VERSION and the
/// shared library's version stay the same. The fields behind them are the library's own.
struct mox_section {
  const char* name;  ///< the section's name
  mox_section* next;  ///< next section of the handle
  mox_section_flags flags;  ///< MOX_SEC_* bits
  mox_vma vma;  ///< address at run time
  mox_vma lma;  ///< address the contents are loaded at
  mox_size_type size;  ///< size in bytes (decompressed when the handle decompresses)

  // The library's own state from here on.
  mox_section* prev;  ///< previous section of the handle
  std::uint32_t id;  ///< library-wide section number
  std::uint32_t index;  ///< position in the handle's list
  unsigned address_from_file : 1;  ///< the address was read from the file
  unsigned standard_mark : 1;  ///< set on the four standard sections
  unsigned compression_state : 2;  ///< a mox_compression_state
  unsigned uses_rela : 1;  ///< relocations carry addends
  unsigned mapped : 1;  ///< contents are mapped, not read

  mox_size_type raw_size;  ///< size before relaxation, when it differs
  mox_size_type packed_size;  ///< stored size of a compressed section
  mox_section* link_output_section;  ///< the output section this one is placed in, when written or linked
  std::uint32_t relocation_count;  ///< number of relocations
  std::uint32_t align_log2;  ///< alignment as a power of two
  mox_file_ptr file_pos;  ///< position of the contents in the file
  std::uint8_t* contents;  ///< contents held in memory, or null
  std::uint32_t entry_size;  ///< size of fixed-size entries
  std::int32_t format_index;  ///< the format's own index (the ELF section header number)
  void* format_data;  ///< the format's private data
  mox* owner;  ///< handle the section belongs to
  mox_symbol* symbol;  ///< the symbol standing for the section

  // Relocation bookkeeping: where the relocations are in the file, and any read so far.
  mox_file_ptr relocation_file_pos;  ///< position of the relocations in the file
  void* relocations;  ///< relocations read so far
};

/// A symbol's flags: MOX_SYM_LOCAL ... MOX_SYM_SECTION_USED.
using mox_symbol_flags = std::uint32_t;
inline constexpr mox_symbol_flags MOX_SYM_NO_FLAGS = 0x0;  ///< no flag set
inline constexpr mox_symbol_flags MOX_SYM_LOCAL = 0x1;  ///< a local symbol
inline constexpr mox_symbol_flags MOX_SYM_GLOBAL = 0x2;  ///< a global symbol (set only when the symbol is defined)
inline constexpr mox_symbol_flags MOX_SYM_DEBUGGING = 0x4;  ///< a debugging symbol
inline constexpr mox_symbol_flags MOX_SYM_FUNCTION = 0x8;  ///< names a function
inline constexpr mox_symbol_flags MOX_SYM_ELF_COMMON = 0x40;  ///< an ELF common-type symbol
inline constexpr mox_symbol_flags MOX_SYM_WEAK = 0x80;  ///< a weak symbol
inline constexpr mox_symbol_flags MOX_SYM_SECTION = 0x100;  ///< stands for a section
inline constexpr mox_symbol_flags MOX_SYM_INDIRECT = 0x2000;  ///< an indirect symbol
inline constexpr mox_symbol_flags MOX_SYM_FILE = 0x4000;  ///< names a source file
inline constexpr mox_symbol_flags MOX_SYM_DYNAMIC = 0x8000;  ///< from the dynamic symbol table
inline constexpr mox_symbol_flags MOX_SYM_OBJECT = 0x10000;  ///< names a data object
inline constexpr mox_symbol_flags MOX_SYM_THREAD_LOCAL = 0x40000;  ///< thread-local
inline constexpr mox_symbol_flags MOX_SYM_RELC = 0x80000;  ///< a complex relocation expression
inline constexpr mox_symbol_flags MOX_SYM_SRELC = 0x100000;  ///< a signed complex relocation expression
inline constexpr mox_symbol_flags MOX_SYM_INDIRECT_FUNCTION = 0x400000;  ///< an indirect function
inline constexpr mox_symbol_flags MOX_SYM_UNIQUE = 0x800000;  ///< a unique global
inline constexpr mox_symbol_flags MOX_SYM_SECTION_USED = 0x1000000;  ///< a section symbol an ELF symbol table holds

/// The generic symbol record; formats may keep more behind it.
struct mox_symbol {
  mox* owner;  ///< handle the symbol was read from or made for
  const char* name;  ///< the symbol's name
  mox_vma value;  ///< value, relative to the section's address for symbols in a section
  mox_symbol_flags flags;  ///< MOX_SYM_* bits
  mox_section* section;  ///< section the symbol belongs to (a standard section for undefined, absolute, common and indirect symbols)
  union {
    void* p;
    std::intptr_t i;
  } user_data;  ///< free for the format and the application
};

/// What describe_symbol fills in.
struct mox_symbol_info {
  mox_vma value;  ///< the symbol's address (0 for undefined symbols)
  char type;  ///< class letter, as mox_symbol_class gives it
  const char* name;  ///< the name, or "<corrupt>"
};

/// The name readers give a symbol whose name cannot be read; shown as "<corrupt>".
extern const char mox_corrupt_symbol_name[];

// The four standard sections, shared by every handle and never in a handle's list.
// They are constant in use; they are not declared const only because sections are
// passed around as mutable pointers.
/// "*COM*", the section of common symbols.
extern mox_section mox_com_section;
/// "*UND*", the section of undefined symbols.
extern mox_section mox_und_section;
/// "*ABS*", the section of absolute symbols.
extern mox_section mox_abs_section;
/// "*IND*", the section of indirect symbols.
extern mox_section mox_ind_section;

/// Whether the section is "*COM*".
[[nodiscard]] inline bool mox_is_com_section(const mox_section* s) { return s == &mox_com_section; }
/// Whether the section is "*UND*".
[[nodiscard]] inline bool mox_is_und_section(const mox_section* s) { return s == &mox_und_section; }
/// Whether the section is "*ABS*".
[[nodiscard]] inline bool mox_is_abs_section(const mox_section* s) { return s == &mox_abs_section; }
/// Whether the section is "*IND*".
[[nodiscard]] inline bool mox_is_ind_section(const mox_section* s) { return s == &mox_ind_section; }

/// Called once per section by mox_map_over_sections.
using mox_section_visit_fn = void (*)(mox* handle, mox_section* section, void* arg);
/// Tells whether a section is the one looked for.
using mox_section_predicate_fn = bool (*)(mox* handle, mox_section* section, void* arg);

// Writing a file goes in this order: create every section and set its size and flags, then write
// contents. After the first mox_section_write on a handle the creators and mox_section_set_size
// refuse with "invalid operation".

/// The standard section of a standard name, else the handle's section of that name, else a new one
/// with no flags; sections belong to their handle. Null with the error.
[[nodiscard]] mox_section* mox_section_get_or_create(mox* handle, const char* name);
/// A new section of the handle with that name and those flags. Null with no error set when the name
/// is a standard section's or already taken; null with "invalid operation" once contents have
/// been written.
[[nodiscard]] mox_section* mox_section_create(mox* handle, const char* name, mox_section_flags flags);
/// A new section even when the handle has sections of that name; null with the error.
[[nodiscard]] mox_section* mox_section_create_duplicate(mox* handle, const char* name, mox_section_flags flags);
/// The handle's first section of that name, or null.
[[nodiscard]] mox_section* mox_section_by_name(mox* handle, const char* name);
/// The next section with the same name as `section`, or null.
[[nodiscard]] mox_section* mox_section_next_by_name(mox* handle, mox_section* section);
/// The first section of that name for which the predicate holds, or null.
[[nodiscard]] mox_section* mox_section_by_name_if(mox* handle, const char* name, mox_section_predicate_fn predicate,
                                                  void* arg);
/// The first section of that name made by the linker, or null.
[[nodiscard]] mox_section* mox_linker_section_by_name(mox* handle, const char* name);
/// "TEMPLATE.N" with the first number from *counter (or 1) that no section of the handle has, in
/// the handle's pool; *counter gets the next number. Null with "memory exhausted".
[[nodiscard]] char* mox_get_unique_section_name(mox* handle, const char* name_template, int* counter);
/// Calls visit(handle, section, arg) for every section of the handle in list order.
void mox_map_over_sections(mox* handle, mox_section_visit_fn visit, void* arg);
/// The first section for which the predicate holds, or null.
[[nodiscard]] mox_section* mox_section_find_if(mox* handle, mox_section_predicate_fn predicate, void* arg);
/// Sets the section's flags; true.
bool mox_section_set_flags(mox_section* section, mox_section_flags flags);
/// Sets the section's size; false with "invalid operation" once its handle's contents are written.
[[nodiscard]] bool mox_section_set_size(mox_section* section, mox_size_type size);
/// Gives the section a new name; the caller keeps `new_name` alive as long as the section.
void mox_section_rename(mox_section* section, const char* new_name);
/// Copies `count` stored bytes from `offset` of the section into `buffer` (zeros for a section
/// without contents); false with "bad value" past the section's end, or the reader's error.
[[nodiscard]] bool mox_section_read(mox* handle, mox_section* section, void* buffer, mox_file_ptr offset,
                                    mox_size_type count);
/// Writes `count` bytes at `offset` of a section of a handle opened for writing; false with "section
/// has no contents", "bad value" past the section's size, or "invalid operation".
[[nodiscard]] bool mox_section_write(mox* handle, mox_section* section, const void* data, mox_file_ptr offset,
                                     mox_size_type count);
/// The full, decompressed contents in a heap buffer the caller frees.
[[nodiscard]] bool mox_malloc_and_get_section(mox* handle, mox_section* section, std::uint8_t** buffer);
/// The whole section, decompressed when its status says so. With *buffer null a heap buffer is
/// allocated for the caller; otherwise the caller's buffer must hold the full size.
[[nodiscard]] bool mox_section_read_full(mox* handle, mox_section* section, std::uint8_t** buffer);

/// The one-letter class of a symbol as symbol listings show it ("T" global code, "d" local data,
/// "U" undefined, "?" unknown, ...).
[[nodiscard]] char mox_symbol_class(const mox_symbol* symbol);

/// Visits the sections in list order with a lambda or other callable taking (mox*, mox_section*).
template <class F>
void for_each_section(mox* handle, F&& visit) {
  mox_map_over_sections(
      handle,
      [](mox* h, mox_section* s, void* arg) { (*static_cast<std::remove_reference_t<F>*>(arg))(h, s); },
      &visit);
}
/// @}

/// @name Byte I/O
/// @{

/// What a status operation reports about the bytes behind a handle.
struct mox_stat_info {
  std::int64_t size;  ///< size in bytes
  std::int64_t mtime;  ///< modification time in seconds
  std::int64_t uid;  ///< owner id
  std::int64_t gid;  ///< group id
  std::uint32_t mode;  ///< permission and type bits
};

/// mox_seek from the start of the handle's bytes.
inline constexpr int MOX_SEEK_SET = 0;
/// mox_seek from the current position.
inline constexpr int MOX_SEEK_CUR = 1;
/// mox_seek from the end: only in-memory handles take it; other byte sources report it as a
/// failed assertion.
inline constexpr int MOX_SEEK_END = 2;

/// Positioned read of a caller callback handle: bytes read, or negative.
using mox_callback_read_fn = std::int64_t (*)(mox* handle, void* stream, void* buffer, std::uint64_t size,
                                              std::int64_t position);
/// Closes a caller callback handle's stream when the handle is closed: 0, or non-zero for failure.
using mox_callback_close_fn = int (*)(mox* handle, void* stream);
/// Fills the status of a caller callback handle's stream: 0, or -1 for failure.
using mox_callback_status_fn = int (*)(mox* handle, void* stream, mox_stat_info* info);

/// Reads up to `size` bytes at the handle's position into `buffer`: the bytes read, fewer at the end
/// of the file or archive member, or -1 with the error.
[[nodiscard]] std::int64_t mox_read(void* buffer, std::uint64_t size, mox* handle);
/// Writes `size` bytes at the handle's position: the bytes written; fewer (with "system call error")
/// or -1 when it fails.
[[nodiscard]] std::int64_t mox_write(const void* data, std::uint64_t size, mox* handle);
/// Moves the handle's position (MOX_SEEK_SET, MOX_SEEK_CUR): 0, or non-zero with the error.
[[nodiscard]] int mox_seek(mox* handle, std::int64_t position, int mode);
/// The handle's position, relative to its own first byte.
[[nodiscard]] std::int64_t mox_tell(mox* handle);
/// Flushes what was written: 0, or non-zero for failure.
[[nodiscard]] int mox_flush(mox* handle);
/// The status of the file behind a handle. For an archive member that is the archive's (its size
/// and date); a member's own date, owner, group, mode and size come from mox_stat_member.
[[nodiscard]] int mox_stat(mox* handle, mox_stat_info* info);
/// An archive member's own date, owner, group and mode from its header, and its data size; 0, or
/// -1 with "invalid operation" when the handle is not an archive member.
[[nodiscard]] int mox_stat_member(mox* member, mox_stat_info* info);
/// Usable size in bytes; 0 when unknown (callers then skip their checks against the file size).
[[nodiscard]] std::uint64_t mox_file_size_limit(mox* handle);
/// The file's modification time in seconds; 0 when unknown.
[[nodiscard]] std::int64_t mox_file_mtime(mox* handle);
/// The time to stamp into written files: SOURCE_DATE_EPOCH when set, else `default_time` when not
/// 0, else now.
[[nodiscard]] std::int64_t mox_current_time(std::int64_t default_time);

/// Opens a handle that reads through caller routines.
[[nodiscard]] mox* mox_open_callbacks(const char* name, const char* target_name, void* stream,
                                      mox_callback_read_fn read, mox_callback_close_fn close,
                                      mox_callback_status_fn status);

/// Reads exactly `size` bytes at `position` of the handle's own bytes; false on a seek failure or short read
/// (the byte layer has set the error).
[[nodiscard]] bool mox_read_at(mox* handle, std::uint64_t position, void* buffer, std::uint64_t size);
/// @}

/// @name Targets, symbol tables and core files
/// @{

/// The family of formats a target reads; mox_flavour_name gives its name.
enum mox_flavour : std::uint8_t {
  MOX_FLAVOUR_UNKNOWN,  ///< not known
  MOX_FLAVOUR_AOUT,  ///< a.out
  MOX_FLAVOUR_COFF,  ///< COFF
  MOX_FLAVOUR_ECOFF,  ///< ECOFF
  MOX_FLAVOUR_XCOFF,  ///< XCOFF
  MOX_FLAVOUR_ELF,  ///< ELF
  MOX_FLAVOUR_TEKHEX,  ///< Tektronix extended hex
  MOX_FLAVOUR_SREC,  ///< Motorola S-records
  MOX_FLAVOUR_VERILOG,  ///< Verilog hex
  MOX_FLAVOUR_IHEX,  ///< Intel HEX
  MOX_FLAVOUR_SOM,  ///< SOM
  MOX_FLAVOUR_MSDOS,  ///< MS-DOS
  MOX_FLAVOUR_EVAX,  ///< EVAX
  MOX_FLAVOUR_MMO,  ///< MMO
  MOX_FLAVOUR_MACH_O,  ///< Mach-O
  MOX_FLAVOUR_PEF,  ///< PEF
  MOX_FLAVOUR_PEF_XLIB,  ///< PEF shared library
  MOX_FLAVOUR_SYM,  ///< a symbol file
};

/// A byte order.
enum mox_endian : std::uint8_t {
  MOX_BIG_ENDIAN,  ///< most significant byte first
  MOX_LITTLE_ENDIAN,  ///< least significant byte first
  MOX_UNKNOWN_ENDIAN,  ///< no byte order
};

/// Called once per symbol by a target's visit_symbol_table.
using mox_symbol_visitor = void (*)(mox* handle, const mox_symbol* symbol, void* argument);

/// Calls the visitor on each symbol mox_read_symbol_table would give, without holding them all
/// at once; the symbol count, or -1.
[[nodiscard]] std::int64_t mox_visit_symbol_table(mox* handle, mox_symbol_visitor visitor, void* argument);

/// Visits the symbols of the symbol table with a callable taking (mox*, const mox_symbol*); the count, or -1.
template <class F>
[[nodiscard]] std::int64_t for_each_symbol(mox* handle, F&& visit) {
  return mox_visit_symbol_table(
      handle,
      [](mox* h, const mox_symbol* s, void* arg) { (*static_cast<std::remove_reference_t<F>*>(arg))(h, s); },
      &visit);
}

/// The name of a flavour ("elf", "ihex", ...), a constant text.
[[nodiscard]] const char* mox_flavour_name(mox_flavour flavour);
/// Bytes the caller must provide for the handle's symbol pointer table, or -1.
[[nodiscard]] std::int64_t mox_symbol_table_bound(mox* handle);
/// Fills `table` (of at least the bound's size) with the handle's symbols and a null pointer;
/// the symbol count, or -1.
[[nodiscard]] std::int64_t mox_read_symbol_table(mox* handle, mox_symbol** table);
/// The size in bytes of a symbol that mox_read_symbol_table or mox_visit_symbol_table gave: the
/// object's or function's size where the format records one (ELF), a common symbol's size, else 0.
[[nodiscard]] mox_size_type mox_symbol_size(const mox_symbol* symbol);
/// The command that produced a core file, in the handle's pool; null when the file records none.
[[nodiscard]] const char* mox_core_command(mox* handle);
/// The signal that ended the process of a core file; 0 with "invalid operation" for another file.
[[nodiscard]] int mox_core_signal(mox* handle);
/// The process id of a core file; 0 with "invalid operation" for another file.
[[nodiscard]] int mox_core_pid(mox* handle);
/// Whether a recognised core file may come from a recognised program: their build identifiers
/// agree, or else the command the core records names the program. False with "file in wrong
/// format" when the two are not a core file and an object.
[[nodiscard]] bool mox_core_matches_executable(mox* core, mox* executable);

/// The default vector ("elf32-avr" until mox_make_default_target replaces it).
[[nodiscard]] const mox_target* mox_default_target();

/// Makes the named target the default that mox_open_read starts from; false with "invalid mox
/// target".
[[nodiscard]] bool mox_make_default_target(const char* name);
/// Null-terminated list of target names on the general heap; the caller frees the list, not the names.
[[nodiscard]] const char** mox_list_target_names();
/// @}

/// @name Format recognition
/// @{

/// What an object holds for link-time optimisation.
enum mox_lto_kind : std::uint8_t {
  MOX_LTO_UNKNOWN,  ///< not determined yet
  MOX_LTO_ORDINARY,  ///< an ordinary object
  MOX_LTO_SLIM,  ///< only intermediate code
  MOX_LTO_FAT,  ///< intermediate code and machine code
  MOX_LTO_MIXED,  ///< machine code with an object-only section
};

/// Whether the handle is a file of that kind: the named target, or with none named every target,
/// is asked; on success the handle's format, target and sections are set. False with "file format
/// not recognized", "file format is ambiguous" or the reader's error, the handle as it was.
[[nodiscard]] bool mox_recognise(mox* handle, mox_format format);
/// On an ambiguous result, when `matching` is given, hands back a null-terminated list of target
/// names on the general heap; the caller frees the list.
[[nodiscard]] bool mox_recognise_listing(mox* handle, mox_format format, const char*** matching);

/// The name of a format kind ("object", "archive", ...), a constant text.
[[nodiscard]] const char* mox_format_name(mox_format format);
/// @}

/// @name Archives
/// @{

/// What a linker passes when it opens thin archive members, so that failures can be reported
/// in its own way. The size tool passes none.
struct mox_link_info {
  /// Reports a thin archive member that cannot be opened.
  void (*message)(const char* format, mox* archive, const char* path);
};

/// The member of `archive` after `previous` (the first member when `previous` is null), opened as
/// a handle of its own; null at the end with "no more archived files", or null with the reason.
/// Every member handed out is the caller's to close with mox_close, at the latest before the
/// archive is closed; one the caller leaves open is closed with its archive. Members are cached:
/// asking again after the same member gives the same handle, and a damaged member table can make
/// this call hand back `previous` itself. A loop that closes the previous member once it holds the
/// next would then close the member it is about to use: such a loop calls mox_archive_walk_next.
[[nodiscard]] mox* mox_archive_next_member(mox* archive, mox* previous);

/// mox_archive_next_member for a walk that closes each member once it holds the next one: where
/// the archive would hand back `previous` itself, this returns null with "malformed archive", so
/// that closing `previous` after any non-null result is safe. The walk over every member:
/// @code
/// mox* previous = nullptr;
/// while (mox* member = mox_archive_walk_next(archive, previous)) {
///   if (previous != nullptr) (void)mox_close(previous);
///   use(member);
///   previous = member;
/// }
/// const bool complete = mox_get_error() == MOX_ERR_NO_MORE_MEMBERS;  // before the last close
/// if (previous != nullptr) (void)mox_close(previous);
/// @endcode
[[nodiscard]] inline mox* mox_archive_walk_next(mox* archive, mox* previous) {
  mox* member = mox_archive_next_member(archive, previous);
  if (member == nullptr || member != previous) return member;
  mox_set_error(MOX_ERR_MALFORMED_ARCHIVE);
  return nullptr;
}

/// Called once per member by mox_map_over_members.
using mox_member_visit_fn = void (*)(mox* member, void* arg);

/// Calls visit(member, arg) for every member in turn, the walk of mox_archive_walk_next: each member
/// is closed once the next one is open, and the last at the end; a member shares its archive's
/// file, so trouble closing it shows when the archive itself is closed. True when the walk reached
/// the end; else false, with the library error saying why it stopped.
[[nodiscard]] bool mox_map_over_members(mox* archive, mox_member_visit_fn visit, void* arg);

/// mox_map_over_members with a lambda or other callable taking (mox* member).
template <class F>
[[nodiscard]] bool for_each_archive_member(mox* archive, F&& visit) {
  return mox_map_over_members(
      archive, [](mox* member, void* arg) { (*static_cast<std::remove_reference_t<F>*>(arg))(member); }, &visit);
}
/// The member whose header starts at `position` (relative to the archive's start).
[[nodiscard]] mox* mox_archive_member_at(mox* archive, std::uint64_t position, const mox_link_info* link);
/// Appends a member handle to the members an archive opened for writing will hold.
[[nodiscard]] bool mox_archive_add_member(mox* archive, mox* member);
/// @}

/// @name AVR device information
/// @{

/// The device-information note ("AVR", type 1) that AVR start-up files put into objects and
/// programs: where each memory starts and how large it is, as the file gives them (unchecked),
/// and the device's name, empty when the note's string table names none. Pool memory.
struct mox_avr_device_info {
  std::uint32_t flash_start;   ///< Where flash starts.
  std::uint32_t flash_size;    ///< Flash size in bytes.
  std::uint32_t sram_start;    ///< Where SRAM starts, in the data address space.
  std::uint32_t sram_size;     ///< SRAM size in bytes.
  std::uint32_t eeprom_start;  ///< Where EEPROM starts.
  std::uint32_t eeprom_size;   ///< EEPROM size in bytes.
  const char* name;            ///< The device's name; empty when the note names none.
};

/// The first such note of a recognised ELF object or program, or null when it has none.
[[nodiscard]] const mox_avr_device_info* mox_avr_device_info_of(const mox* handle);
/// @}

}  // namespace libmox

#include "mox/write.h"
