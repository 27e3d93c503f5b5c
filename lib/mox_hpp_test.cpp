// Tests of the C++ layer: owning files, results, and the section, symbol and member ranges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mox/mox.hpp"

// Both layers in one translation unit, as a client may have them.
using namespace libmox;

namespace {

// Fixture paths start at ZOT_SOURCE_DIR when it is set and at the current directory otherwise.
std::string fixture(const char* name) {
  const char* source = std::getenv("ZOT_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/fixtures/" + name;
}

// A file owns its handle: it is moved, never copied, and the move may not throw.
static_assert(!std::is_copy_constructible_v<::mox::file>);
static_assert(std::is_nothrow_move_constructible_v<::mox::file>);
// Names are views of the file's own text, not copies.
static_assert(std::is_same_v<decltype(std::declval<::mox::section>().name()), std::string_view>);
static_assert(std::is_same_v<decltype(std::declval<::mox::symbol>().name()), std::string_view>);
static_assert(std::is_same_v<decltype(std::declval<::mox::symbol>().section_name()), std::string_view>);
static_assert(std::is_same_v<decltype(std::declval<::mox::file_view>().name()), std::string_view>);

TEST(CppLayer, SectionsAreTheLibrarysSections) {
  const std::string path = fixture("avr-m328p.o");
  auto opened = ::mox::file::open(path.c_str());
  ASSERT_TRUE(opened) << opened.error().message();
  ::mox::file file = std::move(opened).value();
  EXPECT_EQ(file.format(), MOX_FORMAT_OBJECT);
  std::vector<libmox::mox_section*> walked;
  // The range must yield the very mox_section pointers that for_each_section visits, in the same
  // order.
  for_each_section(file.get(), [&](libmox::mox*, mox_section* s) { walked.push_back(s); });
  std::vector<libmox::mox_section*> ranged;
  for (::mox::section s : file.sections()) {
    ranged.push_back(s.get());
    EXPECT_EQ(s.name().data(), s.get()->name);
  }
  EXPECT_EQ(ranged, walked);

  // The constant "counter" and its terminator are all of .rodata.
  auto rodata = file.find_section(".rodata");
  ASSERT_TRUE(rodata.has_value());
  auto bytes = file.contents(*rodata);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string("counter", 8));
  std::uint8_t tail[3] = {};
  // Reading into the 3-byte tail at offset 4 of "counter" yields "ter".
  EXPECT_TRUE(file.read(*rodata, tail, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 3), "ter");
  // At offset 6 the 3 bytes would run to byte 9 of an 8-byte section, so the read fails with
  // MOX_ERR_BAD_VALUE and names the file.
  const auto past = file.read(*rodata, tail, 6);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code(), MOX_ERR_BAD_VALUE);
  EXPECT_EQ(past.error().file(), path);
  // close succeeds and leaves the file no longer open.
  EXPECT_TRUE(file.close());
  EXPECT_FALSE(file.is_open());
}

TEST(CppLayer, SymbolsCarryTheirSizes) {
  auto file = ::mox::file::open(fixture("avr-m328p.o").c_str());
  ASSERT_TRUE(file);
  auto symbols = file->symbols();
  ASSERT_TRUE(symbols) << symbols.error().message();
  std::map<std::string, std::pair<char, std::uint64_t>> seen;
  // Keyed by name, so a name seen twice keeps its last kind and size.
  for (::mox::symbol s : *symbols) seen[std::string(s.name())] = {s.kind(), s.size()};
  // The sizes of the C objects the fixture defines.
  const struct {
    const char* name;
    char kind;
    std::uint64_t size;
  } expected[] = {{"tick_count", 'D', 1}, {"limits", 'D', 4}, {"banner", 'R', 8}, {"history", 'B', 12},
                  {"__do_copy_data", 'U', 0}};
  // Each name must appear exactly once, with the kind letter and size given; the undefined
  // __do_copy_data has size 0.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(seen.count(e.name), 1u);
    EXPECT_EQ(seen[e.name].first, e.kind);
    EXPECT_EQ(seen[e.name].second, e.size);
  }
}

// Each element of the walk is a member or the error that stopped it; the end is not an error.
TEST(CppLayer, MemberWalkShowsErrorsApartFromTheEnd) {
  const struct {
    const char* archive;
    std::vector<std::string> expected;  // member names, or "!" and the error's text
  } rows[] = {
      {"ar-nomap.a", {"counter-atmega8.o", "ring.o"}},
      {"ar-nested.a", {"!file format not recognized", "ring.o"}},
      {"ar-bad-terminator.a", {"!malformed archive"}},
      {"ar-empty.a", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.archive);
    auto archive = ::mox::file::open(fixture(r.archive).c_str());
    ASSERT_TRUE(archive) << archive.error().message();
    ASSERT_TRUE(archive->is_archive());
    std::vector<std::string> seen;
    // A failed member is recorded as "!" and its text; ar-nested.a shows the walk going on to
    // ring.o after one, while ar-empty.a yields nothing at all.
    for (const auto& member : archive->members())
      seen.push_back(member ? std::string(member->name()) : "!" + member.error().text());
    EXPECT_EQ(seen, r.expected);
  }
}

TEST(CppLayer, OpenReportsWhatFailed) {
  const struct {
    std::string path;
    mox_error code;
  } rows[] = {
      {fixture("no-such-file.o"), MOX_ERR_SYSTEM_CALL},
      {fixture("src/counter.c"), MOX_ERR_FORMAT_NOT_RECOGNIZED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto file = ::mox::file::open(r.path.c_str());
    ASSERT_FALSE(file);
    // Whatever the failure, the error carries its code, the path as given, and a message of that
    // path, a colon and a space before the text.
    EXPECT_EQ(file.error().code(), r.code);
    EXPECT_EQ(file.error().file(), r.path);
    EXPECT_EQ(file.error().message(), r.path + ": " + file.error().text());
  }
  // An unknown target name is reported with its own text.
  auto bad_target = ::mox::file::open(fixture("avr-m328p.o").c_str(), "no-such-target");
  ASSERT_FALSE(bad_target);
  EXPECT_EQ(bad_target.error().text(), "invalid mox target");
}

TEST(CppLayerDeathTest, TheValueOfAFailureIsNotTaken) {
  auto file = ::mox::file::open(fixture("no-such-file.o").c_str());
  // Taking the value of a failed result ends the process with this message instead of returning.
  EXPECT_DEATH(static_cast<void>(file->name()), "the value of a failed result was used");
}

}  // namespace
