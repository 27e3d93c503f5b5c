// Tests of archive recognition, member headers, the member walk and cache, member status and
// closing, and of writing an archive and reading it back.
#include "lib/archive/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/archive/archive_internal.h"
#include "lib/archive/archive_test_util.h"
#include "lib/core/bytes.h"
#include "lib/elf/elf.h"
#include "lib/elf/elf_test_util.h"
#include "lib/formats/srec/srec.h"
#include "support/paths.h"

namespace libmox {
namespace {

using testing::ar_builder;
using testing::ar_fields;
using testing::handle_ptr;
using testing::open_archive;
using testing::scratch_file;

// The member's parsed header: its size, its raw header bytes and the rest the reader keeps for
// each member.
const mox_member_data* data_of(const mox* member) { return static_cast<const mox_member_data*>(member->member_data); }

// A minimal little-endian ELF32 object with one .text section, wrapped in a string so it can serve
// as member data.
std::string avr_object() {
  const auto bytes = testing::elf32_builder{}.little().machine(83).section(".text", 1, 6, 4).build();
  return std::string(bytes.begin(), bytes.end());
}

// Only the full eight bytes of either magic are accepted: seven bytes, or a carriage return in
// place of the newline, are refused; thin_archive is set for the thin magic alone.
TEST(ArchiveRecognition, MagicDecides) {
  struct row {
    const char* name;
    std::string bytes;
    bool recognised;
    bool thin;
  };
  const row rows[] = {
      {"magic alone", "!<arch>\n", true, false},
      {"thin magic alone", "!<thin>\n", true, true},
      {"short magic", "!<arch>", false, false},
      {"other magic", "!<arch>\r", false, false},
      {"a member", ar_builder{}.member("a.o/", "xy").bytes(), true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_archive a(r.bytes);
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(a.recognised, r.recognised);
    // thin_archive is only looked at when the archive was recognised.
    if (r.recognised) EXPECT_EQ(a.get()->thin_archive, r.thin ? 1u : 0u);
  }
}

// Calling the target's archive check directly on a truncated magic returns null and sets
// MOX_ERR_WRONG_FORMAT.
TEST(ArchiveRecognition, RefusalSetsWrongFormatForTheTarget) {
  scratch_file file("!<arch");
  handle_ptr h(mox_open_read(file.path(), "elf32-avr"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(elf32_avr_vec.recognise_as[MOX_FORMAT_ARCHIVE](h.get()), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT);
}

// Just the magic is a valid archive with no symbol map; the first walk step already reports that
// no members remain.
TEST(ArchiveRecognition, MagicAloneHasNoMembers) {
  open_archive a("!<arch>\n");
  ASSERT_TRUE(a.recognised);
  EXPECT_EQ(a.get()->has_symbol_map, 0u);
  EXPECT_EQ(mox_archive_next_member(a.get(), nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MORE_MEMBERS);
}

// An archive whose map is followed by an object of another machine: the AVR check accepts it but
// flags MOX_ERR_WRONG_MEMBER_FORMAT, and a search over all targets picks the little-endian ELF
// target instead.
TEST(ArchiveRecognition, FirstMemberOfAnotherTargetMakesAFallback) {
  const auto arm = testing::elf32_builder{}.little().machine(40).section(".text", 1, 6, 4).build();
  const std::string map = std::string("\0\0\0\0", 4);
  const std::string bytes = ar_builder{}.member("/", map).member("arm.o/", std::string(arm.begin(), arm.end())).bytes();
  scratch_file file(bytes);
  handle_ptr h(mox_open_read(file.path(), nullptr));
  ASSERT_NE(h, nullptr);
  // Sets the format by hand so the target's archive check runs as though recognition had chosen
  // it.
  h->format = MOX_FORMAT_ARCHIVE;
  mox_set_error(MOX_ERR_NONE);
  EXPECT_NE(elf32_avr_vec.recognise_as[MOX_FORMAT_ARCHIVE](h.get()), nullptr);
  EXPECT_EQ(h->has_symbol_map, 1u);
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_MEMBER_FORMAT);
  // The check opened the member without caching it.
  EXPECT_EQ(h->member_cache, nullptr);
  // Puts the handle back to unrecognised, with no format data, before handle_ptr closes it.
  h->format = MOX_FORMAT_UNKNOWN;
  h->format_data = nullptr;
  // Searching every target, the one whose check agrees wins over the default's fallback.
  handle_ptr searched(mox_open_read(file.path(), nullptr));
  ASSERT_TRUE(mox_recognise(searched.get(), MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(searched->target, &elf32_little_vec);
}

// Each row builds one member with "abcd" as data: names end at '/' or a space and keep at most 15
// characters, "/12" gives an empty name when there is no long-name table, and the size is read
// from its leading digits after any spaces; an all-space or non-numeric size, or a bad terminator,
// yields no member.
TEST(ArchiveMembers, HeaderFields) {
  struct row {
    const char* name;
    ar_fields fields;
    const char* member_name;  // null: no member
    mox_error error;
    std::uint64_t size;
  };
  const row rows[] = {
      {"plain name", {"a.o/", "4"}, "a.o", MOX_ERR_NONE, 4},
      {"name ended by a space", {"a b", "4"}, "a", MOX_ERR_NONE, 4},
      {"16 characters cut to 15", {"abcdefghijklmnop", "4"}, "abcdefghijklmno", MOX_ERR_NONE, 4},
      {"slash and digits without a table", {"/12", "4"}, "", MOX_ERR_NONE, 4},
      {"size with trailing letters", {"a.o/", "4ab"}, "a.o", MOX_ERR_NONE, 4},
      {"size after spaces", {"a.o/", "  4"}, "a.o", MOX_ERR_NONE, 4},
      {"size of spaces", {"a.o/", ""}, nullptr, MOX_ERR_MALFORMED_ARCHIVE, 0},
      {"size not a number", {"a.o/", "x4"}, nullptr, MOX_ERR_MALFORMED_ARCHIVE, 0},
      {"terminator with a carriage return", {"a.o/", "4", "`\r"}, nullptr, MOX_ERR_MALFORMED_ARCHIVE, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_archive a(ar_builder{}.member(r.fields, "abcd").bytes());
    ASSERT_TRUE(a.recognised);
    mox_set_error(MOX_ERR_NONE);
    mox* member = mox_archive_next_member(a.get(), nullptr);
    if (r.member_name == nullptr) {
      EXPECT_EQ(member, nullptr);
      EXPECT_EQ(mox_get_error(), r.error);
      continue;
    }
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->file_name, r.member_name);
    EXPECT_EQ(data_of(member)->parsed_size, r.size);
    // The data starts after the 8-byte magic and the 60-byte header, at offset 68.
    EXPECT_EQ(member->base_offset, 8u + 60u);
    EXPECT_EQ(member->containing_archive, a.get());
  }
}

// "abc" is odd, so the next header starts at the even offset 8 + 60 + 4 = 72 and ends at 132;
// without the pad byte the real header starts at 71, yet the reader still goes to 72.
TEST(ArchiveMembers, OddSizeIsFollowedByAnEvenHeader) {
  for (const bool pad : {true, false}) {
    SCOPED_TRACE(pad ? "with pad" : "without pad");
    open_archive a(ar_builder{}.member("odd/", "abc", pad).member("b.o/", "wxyz").bytes());
    ASSERT_TRUE(a.recognised);
    mox* first = mox_archive_next_member(a.get(), nullptr);
    ASSERT_NE(first, nullptr);
    mox_set_error(MOX_ERR_NONE);
    mox* second = mox_archive_next_member(a.get(), first);
    if (pad) {
      ASSERT_NE(second, nullptr);
      EXPECT_STREQ(second->file_name, "b.o");
      EXPECT_EQ(second->header_end, 8u + 60 + 4 + 60);
    } else {
      // One byte into the real header, the terminator does not match.
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(mox_get_error(), MOX_ERR_MALFORMED_ARCHIVE);
    }
  }
}

// A 16-byte read returns only the member's 4 bytes and never reaches the next header; the
// zero-filled buffer lets STREQ stop after them.
TEST(ArchiveMembers, ReadsStayInsideTheMember) {
  open_archive a(ar_builder{}.member("a.o/", "abcd").member("b.o/", "wxyz").bytes());
  ASSERT_TRUE(a.recognised);
  mox* member = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(member, nullptr);
  char buffer[16] = {};
  ASSERT_EQ(mox_seek(member, 0, MOX_SEEK_SET), 0);
  EXPECT_EQ(mox_read(buffer, sizeof buffer, member), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(mox_file_size_limit(member), 4u);
}

// A text member ends where a read is refused, not where a file ends: without its end record an
// Intel HEX or S-record member is no object, though the same text as a file of its own is one.
TEST(ArchiveMembers, TextMembersEndAtTheMemberEnd) {
  const std::string ihex_data = ":0100000041BE\n";
  const std::string srec_data = "S1040000AB50\n";
  // One data record padded with carriage returns to exactly 65536 bytes, so the text ends on that
  // boundary without an end record.
  std::string boundary = ihex_data;
  boundary.resize(64 * 1024, '\r');
  struct row {
    const char* name;
    std::string text;
    bool as_member;
  };
  const row rows[] = {
      {"Intel HEX with its end record", ihex_data + ":00000001FF\n", true},
      {"Intel HEX without", ihex_data, false},
      {"Intel HEX without, ending at a window's end", boundary, false},
      {"S-record with its termination record", srec_data + "S9030000FC\n", true},
      {"S-record without", srec_data, false},
  };
  // Every text is recognised as an object as a file of its own; as a member, only the rows with an
  // end record are.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scratch_file alone(r.text);
    handle_ptr file(mox_open_read(alone.path(), nullptr));
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(mox_recognise(file.get(), MOX_FORMAT_OBJECT));
    // A second member follows the text, so its end is the member's end and not the file's.
    open_archive a(ar_builder{}.member("text.hex/", r.text).member("b.o/", "wxyz").bytes());
    ASSERT_TRUE(a.recognised);
    mox* member = mox_archive_next_member(a.get(), nullptr);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(mox_recognise(member, MOX_FORMAT_OBJECT), r.as_member);
    if (!r.as_member) EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_NOT_RECOGNIZED);
  }
}

// A read that starts at a member's end fails even for no bytes: an archive member whose last table
// is empty and ends there is no archive, though the same bytes as a file of their own are one.
TEST(ArchiveMembers, EmptyTablesAtTheMemberEndAreNoArchive) {
  struct row {
    const char* name;
    std::string inner;
  };
  const row rows[] = {
      {"System V map without names", ar_builder{}.member("/", std::string("\0\0\0\1\0\0\0\0", 8)).bytes()},
      {"64-bit map without names", ar_builder{}.member("/SYM64/", std::string(7, '\0') + '\1' + std::string(8, '\0')).bytes()},
      {"empty long-name table", ar_builder{}.member("//", "").bytes()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_archive alone(r.inner);
    EXPECT_TRUE(alone.recognised);
    open_archive a(ar_builder{}.member("inner.a/", r.inner).member("b.o/", "wxyz").bytes());
    ASSERT_TRUE(a.recognised);
    mox* member = mox_archive_next_member(a.get(), nullptr);
    ASSERT_NE(member, nullptr);
    EXPECT_FALSE(mox_recognise(member, MOX_FORMAT_ARCHIVE));
    EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_NOT_RECOGNIZED);
  }
}

// The walk caches each member handle by position, so walking or seeking to a position that is
// already open returns that same handle.
TEST(ArchiveMembers, TheSameMemberComesFromTheCache) {
  open_archive a(ar_builder{}.member("a.o/", "abcd").member("b.o/", "wxyz").bytes());
  ASSERT_TRUE(a.recognised);
  mox* first = mox_archive_next_member(a.get(), nullptr);
  mox* second = mox_archive_next_member(a.get(), first);
  ASSERT_NE(second, nullptr);
  // Asking again after the same member gives the same handle: the tool takes that for a loop.
  EXPECT_EQ(mox_archive_next_member(a.get(), first), second);
  // Offset 8 is the first header, right after the magic, so this returns the handle the walk
  // cached there.
  EXPECT_EQ(mox_archive_member_at(a.get(), 8, nullptr), first);
  // Closing a member takes it out of the cache, so the position is read again.
  ASSERT_TRUE(mox_close(second));
  mox* again = mox_archive_next_member(a.get(), first);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->file_name, "b.o");
}

// Sets sizes that make the next header's offset wrap: with header_end 68, the first size makes 68
// + size exactly 2^64, which wraps to 0; the second makes it UINT64_MAX, which wraps once rounded
// up to an even offset; both must fail as malformed.
TEST(ArchiveMembers, PositionsThatWrapAreRefused) {
  open_archive a(ar_builder{}.member("a.o/", "abcd").bytes());
  ASSERT_TRUE(a.recognised);
  mox* member = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(member, nullptr);
  for (const std::uint64_t size : {UINT64_MAX - member->header_end + 1, UINT64_MAX - member->header_end}) {
    static_cast<mox_member_data*>(member->member_data)->parsed_size = size;
    mox_set_error(MOX_ERR_NONE);
    EXPECT_EQ(mox_archive_next_member(a.get(), member), nullptr);
    EXPECT_EQ(mox_get_error(), MOX_ERR_MALFORMED_ARCHIVE);
  }
  // The real size is put back before the archive and its member are closed.
  static_cast<mox_member_data*>(member->member_data)->parsed_size = 4;
}

// A plain file is refused by the public walk and by a target that has no archive support.
TEST(ArchiveMembers, OnlyArchivesHaveMembers) {
  scratch_file file("plain text");
  handle_ptr h(mox_open_read(file.path(), nullptr));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mox_archive_next_member(h.get(), nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  // Targets without archives refuse the member operations themselves.
  EXPECT_EQ(srec_vec.next_member(h.get(), nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// The bytes are recognised as an archive, yet the walk over an in-memory handle reports a
// malformed archive rather than yielding members.
TEST(ArchiveMembers, InMemoryArchivesHoldNoMembers) {
  const std::string bytes = ar_builder{}.member("a.o/", "abcd").bytes();
  handle_ptr h(mox_open_memory("mem.a", nullptr, bytes.data(), bytes.size()));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(mox_archive_next_member(h.get(), nullptr), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_MALFORMED_ARCHIVE);
}

// Walks until next_member returns null, leaving all three members open, so closing the archive
// must free them.
TEST(ArchiveMembers, ClosingTheArchiveClosesEveryMember) {
  open_archive a(ar_builder{}.member("a.o/", "abcd").member("b.o/", "wx").member("c.o/", "z").bytes());
  ASSERT_TRUE(a.recognised);
  mox* previous = nullptr;
  int count = 0;
  while (mox* member = mox_archive_next_member(a.get(), previous)) {
    previous = member;
    ++count;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MORE_MEMBERS);
  // The members are still open; closing the archive must release them (the leak checker watches).
  EXPECT_TRUE(mox_close(a.handle.release()));
}

// The map holds one symbol: its count, one member offset and the name "f" padded to 4 bytes, 12
// bytes in all, so a.o's header follows at 80; index 0 gives a.o and index 1 is past the count.
TEST(ArchiveMembers, MemberAtIndexFollowsTheMap) {
  std::string map;
  map += std::string("\0\0\0\1", 4);
  map += std::string("\0\0\0\x50", 4);  // 8 + 60 + 12
  map += std::string("f\0\0\0", 4);
  open_archive a(ar_builder{}.member("/", map).member("a.o/", "abcd").bytes());
  ASSERT_TRUE(a.recognised);
  mox* member = a.get()->target->member_at_index(a.get(), 0);
  ASSERT_NE(member, nullptr);
  EXPECT_STREQ(member->file_name, "a.o");
  EXPECT_EQ(a.get()->target->member_at_index(a.get(), 1), nullptr);
}

// One parser reads every number of a member header: the C conversion's white space and sign
// where the field allows a sign, digits in the field's base, and nothing past the text it is given.
TEST(ArchiveMemberStatus, HeaderNumbersReadLikeTheCConversion) {
  // Signs are allowed only where the field allows them, and only directly before the digits; a
  // digit outside the base ends the number, as '8' does in "1778" for 0177; end counts any leading
  // white space; a field with no digits, or a value too large for long, gives no number.
  struct number_case {
    const char* text;
    int base;
    ar_sign sign;
    std::optional<long> value;
    std::size_t end;
  };
  const number_case cases[] = {
      {"1234      ", 10, ar_sign::accepted, 1234, 4},
      {"  \t42 ", 10, ar_sign::accepted, 42, 5},
      {"-17", 10, ar_sign::accepted, -17, 3},
      {"+17", 10, ar_sign::accepted, 17, 3},
      {"+-17", 10, ar_sign::accepted, std::nullopt, 0},
      {"- 17", 10, ar_sign::accepted, std::nullopt, 0},
      {"-17", 10, ar_sign::refused, std::nullopt, 0},
      {"+17", 10, ar_sign::refused, std::nullopt, 0},
      {" 100644 ", 8, ar_sign::accepted, 0100644, 7},
      {"8", 8, ar_sign::accepted, std::nullopt, 0},
      {"1778", 8, ar_sign::accepted, 0177, 3},
      {"123456789012345678 ", 10, ar_sign::accepted, 123456789012345678, 18},
      {"1234567890123456789", 10, ar_sign::accepted, 1234567890123456789, 19},
      {"      ", 10, ar_sign::accepted, std::nullopt, 0},
      {"", 10, ar_sign::accepted, std::nullopt, 0},
      {"12x4", 10, ar_sign::refused, 12, 2},
      {"99999999999999999999999", 10, ar_sign::accepted, std::nullopt, 0},
  };
  for (const number_case& c : cases) {
    // Built with the text's length, so an empty string gives an empty span.
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text));
    const std::optional<ar_number> got = parse_ar_number(text, c.base, c.sign);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value) << c.text;
    EXPECT_EQ(got->end, c.end) << c.text;
  }
  // A field is read in its own width: the digits of the next field do not join it.
  const std::uint8_t two_fields[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  // Reading six of eight digits gives 123456, not 12345678.
  EXPECT_EQ(parse_ar_number(std::span<const std::uint8_t>(two_fields, 6), 10, ar_sign::accepted)->value, 123456);
}

// Date, owner, group and mode are read from 12, 6, 6 and 8 bytes: a six-digit owner fills its
// field, an empty owner fails the status, and mode "7789" is read in octal up to the 8, giving
// 077.
TEST(ArchiveMemberStatus, FieldsKeepToTheirWidths) {
  struct row {
    const char* name;
    ar_fields fields;
    int result;
    mox_stat_info expected;
  };
  const row rows[] = {
      {"ordinary", {"a.o/", "4", "`\n", "1700000000", "1000", "100", "100644"}, 0, {4, 1700000000, 1000, 100, 0100644}},
      {"six-digit owner and group",
       {"a.o/", "4", "`\n", "5", "123456", "654321", "644"},
       0,
       {4, 5, 123456, 654321, 0644}},
      {"owner without digits", {"a.o/", "4", "`\n", "5", "", "1", "644"}, -1, {}},
      {"octal mode stops at 8", {"a.o/", "4", "`\n", "5", "1", "1", "7789"}, 0, {4, 5, 1, 1, 077}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_archive a(ar_builder{}.member(r.fields, "abcd").bytes());
    ASSERT_TRUE(a.recognised);
    mox* member = mox_archive_next_member(a.get(), nullptr);
    ASSERT_NE(member, nullptr);
    mox_stat_info info{};
    // The target's stat_member returns 0 on success and -1 on failure.
    ASSERT_EQ(member->target->stat_member(member, &info), r.result);
    if (r.result != 0) continue;
    EXPECT_EQ(info.size, r.expected.size);
    EXPECT_EQ(info.mtime, r.expected.mtime);
    EXPECT_EQ(info.uid, r.expected.uid);
    EXPECT_EQ(info.gid, r.expected.gid);
    EXPECT_EQ(info.mode, r.expected.mode);
  }
  // A file that is not an archive member has no header to report, so the call fails with
  // MOX_ERR_INVALID_OPERATION.
  scratch_file file("x");
  handle_ptr plain(mox_open_read(file.path(), nullptr));
  mox_stat_info info{};
  EXPECT_EQ(plain->target->stat_member(plain.get(), &info), -1);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// mox_stat gives an archive member the archive's status; mox_stat_member its own header's.
TEST(ArchiveMemberStatus, PublicCallGivesTheMembersOwnFields) {
  const std::string bytes = ar_builder{}.member({"a.o/", "5", "`\n", "1234", "7", "8", "600"}, "abcde").bytes();
  open_archive a(bytes);
  ASSERT_TRUE(a.recognised);
  mox* member = mox_archive_next_member(a.get(), nullptr);
  ASSERT_NE(member, nullptr);
  mox_stat_info own{};
  ASSERT_EQ(mox_stat_member(member, &own), 0);
  EXPECT_EQ(own.mtime, 1234);
  EXPECT_EQ(own.uid, 7);
  EXPECT_EQ(own.gid, 8);
  EXPECT_EQ(own.mode, 0600u);
  EXPECT_EQ(own.size, 5);
  mox_stat_info file{};
  ASSERT_EQ(mox_stat(member, &file), 0);
  // mox_stat reports the whole archive file, whose size is that of every byte built above, not the
  // 5 data bytes.
  EXPECT_EQ(file.size, static_cast<std::int64_t>(bytes.size()));

  mox_set_error(MOX_ERR_NONE);
  // The archive itself is no member, so the public call refuses it.
  EXPECT_EQ(mox_stat_member(a.get(), &own), -1);
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

// An output archive of two in-memory members, one with a long name, read back member by member.
TEST(ArchiveWriter, WritesWhatIsReadBack) {
  const std::string object = avr_object();
  const std::string odd = "odd";
  scratch_file out;
  mox* archive = mox_open_write(out.path(), "elf32-avr");
  ASSERT_NE(archive, nullptr);
  archive->flags |= MOX_REPRODUCIBLE_OUTPUT;
  archive->has_symbol_map = 1;
  ASSERT_TRUE(mox_set_format(archive, MOX_FORMAT_ARCHIVE));
  mox* first = mox_open_memory("dir/a-rather-long-member-name.o", "elf32-avr", object.data(), object.size());
  mox* second = mox_open_memory("odd.txt", "elf32-avr", odd.data(), odd.size());
  ASSERT_TRUE(mox_archive_add_member(archive, first));
  ASSERT_TRUE(mox_archive_add_member(archive, second));
  ASSERT_TRUE(mox_close(archive));

  handle_ptr h(mox_open_read(out.path(), nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(h->has_symbol_map, 1u);
  const struct {
    const char* name;
    const std::string& bytes;
  } expected[] = {{"a-rather-long-member-name.o", object}, {"odd.txt", odd}};
  mox* previous = nullptr;
  for (const auto& e : expected) {
    mox* member = mox_archive_next_member(h.get(), previous);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->file_name, e.name);
    std::string bytes(e.bytes.size(), '\0');
    ASSERT_EQ(mox_seek(member, 0, MOX_SEEK_SET), 0);
    // Must read back exactly as many bytes as were written, neither fewer nor more.
    ASSERT_EQ(mox_read(bytes.data(), bytes.size(), member), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(bytes, e.bytes);
    mox_stat_info info{};
    ASSERT_EQ(member->target->stat_member(member, &info), 0);
    EXPECT_EQ(info.mtime, 0);
    EXPECT_EQ(info.mode, 0644u);
    previous = member;
  }
  // After the last member the walk returns null with MOX_ERR_NO_MORE_MEMBERS.
  EXPECT_EQ(mox_archive_next_member(h.get(), previous), nullptr);
  EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MORE_MEMBERS);
}

// An input handle takes no output format and, once recognised as an archive, takes no members; a
// target without archives cannot make one, and a member that is itself open for writing makes
// closing the archive fail.
TEST(ArchiveWriter, OnlyOutputsTakeAFormatAndMembers) {
  scratch_file in("!<arch>\n");
  handle_ptr input(mox_open_read(in.path(), nullptr));
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(mox_set_format(input.get(), MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  ASSERT_TRUE(mox_recognise(input.get(), MOX_FORMAT_ARCHIVE));
  EXPECT_FALSE(mox_archive_add_member(input.get(), input.get()));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);

  scratch_file out;
  mox* output = mox_open_write(out.path(), "srec");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->direction, MOX_DIR_WRITE);
  // A target without archives cannot make one.
  EXPECT_FALSE(mox_set_format(output, MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  // An output whose writer finds a member opened for writing fails, and still closes the member.
  handle_ptr archive(mox_open_write(out.path(), "elf32-avr"));
  ASSERT_TRUE(mox_set_format(archive.get(), MOX_FORMAT_ARCHIVE));
  // Adding the member is accepted; the write-direction member is only refused when the archive is
  // written at close.
  ASSERT_TRUE(mox_archive_add_member(archive.get(), output));
  EXPECT_FALSE(mox_close(archive.release()));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
}

TEST(ArchiveWriter, NamesThatFitStayInTheHeader) {
  struct row {
    const char* path;
    mox_flagword flags;
    const char* field;  // the first 16 bytes of the header
  };
  const row rows[] = {
      {"dir/a.o", 0, "a.o/            "},
      {"fifteen-chars.o", 0, "fifteen-chars.o "},
      {"sixteen-chars.ab", 0, "                "},
      {"dir/a.o", MOX_MEMBER_FULL_PATH, "                "},
      {"sixteen-chars.ab", MOX_TRADITIONAL_LAYOUT, "sixteen-chars.a "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    // A bare handle carries only the target and the flags the naming call looks at.
    handle_ptr archive(_mox_new_handle());
    archive->target = &elf32_avr_vec;
    archive->flags = r.flags;
    char header[60];
    // The header is filled with spaces first, so any byte the call does not write compares as a
    // space.
    std::memset(header, ' ', sizeof header);
    // The path is cut to its last component unless the full-path flag is set.
    const char* path = (r.flags & MOX_MEMBER_FULL_PATH) != 0 ? r.path : path_basename(r.path);
    mox_dont_truncate_arname(archive.get(), path, header);
    // A 16-character name, or any full path, leaves the field blank; the traditional layout cuts
    // it to 15 characters.
    EXPECT_EQ(std::string(header, 16), r.field);
  }
}

// Writes in-memory members under the given names and flags; the names the archive gives back.
std::vector<std::string> written_names(const std::vector<const char*>& names, mox_flagword flags) {
  const std::string odd = "odd";
  scratch_file out;
  std::vector<std::string> result;
  mox* archive = mox_open_write(out.path(), "elf32-avr");
  if (archive == nullptr) return result;
  archive->flags |= flags | MOX_REPRODUCIBLE_OUTPUT;
  if (!mox_set_format(archive, MOX_FORMAT_ARCHIVE)) return result;
  for (const char* name : names)
    if (!mox_archive_add_member(archive, mox_open_memory(name, "elf32-avr", odd.data(), odd.size()))) return result;
  if (!mox_close(archive)) return result;
  handle_ptr h(mox_open_read(out.path(), nullptr));
  if (h == nullptr || !mox_recognise(h.get(), MOX_FORMAT_ARCHIVE)) return result;
  const bool walked = for_each_archive_member(h.get(), [&](mox* member) { result.emplace_back(member->file_name); });
  // Marks a failed walk, so a failure is never mistaken for a complete list.
  if (!walked) result.emplace_back("(walk failed)");
  return result;
}

// A name holding '/' cannot stay in the header, where readers end it at the '/'.
TEST(ArchiveWriter, WholePathsAreReadBack) {
  struct row {
    const char* name;
    mox_flagword flags;
    const char* expected;
  };
  const row rows[] = {
      {"../in/b.o", MOX_MEMBER_FULL_PATH, "../in/b.o"},
      {"in/b.o", MOX_MEMBER_FULL_PATH, "in/b.o"},
      {"in/a-rather-long-name.o", MOX_MEMBER_FULL_PATH, "in/a-rather-long-name.o"},
      {"../in/b.o", 0, "b.o"},
      // Without a long-name table only the last component can be kept.
      {"../in/b.o", MOX_MEMBER_FULL_PATH | MOX_TRADITIONAL_LAYOUT, "b.o"},
  };
  // Each path is followed by "c.o", so the entry after a whole path must still read back
  // correctly.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(written_names({r.name, "c.o"}, r.flags), (std::vector<std::string>{r.expected, "c.o"}));
  }
}

// A member whose status reports values wider than the header's fields.
struct wide_status_member {
  std::string bytes;
  static std::int64_t read(mox*, void* stream, void* buffer, std::uint64_t size, std::int64_t position) {
    const auto& data = static_cast<wide_status_member*>(stream)->bytes;
    const auto from = static_cast<std::size_t>(position);
    if (from >= data.size()) return 0;
    const std::size_t n = std::min<std::size_t>(size, data.size() - from);
    std::memcpy(buffer, data.data() + from, n);
    return static_cast<std::int64_t>(n);
  }
  // mtime has 16 digits for a 12-byte field, owner and group 8 digits for 6 bytes each, and the
  // octal mode 9 digits for 8 bytes.
  static int status(mox*, void* stream, mox_stat_info* info) {
    *info = {static_cast<std::int64_t>(static_cast<wide_status_member*>(stream)->bytes.size()), 1234567890123456,
             12345678, 87654321, 0177777777};
    return 0;
  }
};

// Fields that do not fit are written as 0, so that the member's status still reads back.
TEST(ArchiveWriter, FieldsTooWideAreWrittenAsZero) {
  wide_status_member source{"member bytes"};
  scratch_file out;
  mox* archive = mox_open_write(out.path(), "elf32-avr");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(mox_set_format(archive, MOX_FORMAT_ARCHIVE));
  mox* member = mox_open_callbacks("wide.o", "elf32-avr", &source, wide_status_member::read, nullptr,
                                   wide_status_member::status);
  ASSERT_TRUE(mox_archive_add_member(archive, member));
  ASSERT_TRUE(mox_close(archive));

  handle_ptr h(mox_open_read(out.path(), nullptr));
  ASSERT_TRUE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  mox* first = mox_archive_next_member(h.get(), nullptr);
  ASSERT_NE(first, nullptr);
  // Bytes 16 to 48 hold date, owner, group and mode, 12 + 6 + 6 + 8 bytes; each is written as "0"
  // padded with spaces.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data_of(first)->header) + 16, 32),
            "0           0     0     0       ");
  mox_stat_info info{};
  ASSERT_EQ(first->target->stat_member(first, &info), 0);
  EXPECT_EQ(info.mtime, 0);
  EXPECT_EQ(info.uid, 0);
  EXPECT_EQ(info.gid, 0);
  EXPECT_EQ(info.mode, 0u);
  // The size still fits its field, so it reads back as the 12 bytes of "member bytes".
  EXPECT_EQ(info.size, static_cast<std::int64_t>(source.bytes.size()));
}

}  // namespace
}  // namespace libmox
