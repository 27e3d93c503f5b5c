// Tests of format recognition: which candidate wins, and what a losing candidate leaves behind.
#include "lib/core/recognise.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "lib/core/diag.h"
#include "lib/core/error.h"
#include "lib/core/section.h"
#include "lib/core/registry.h"
#include "lib/core/target.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;

// How a test target answers; the recognition machinery around it is the real one.
struct behaviour {
  bool matches = true;
  bool matches_again = true;  // on a second reading of the same handle
  bool archive_map = true;    // archives: whether a symbol map was found
  mox_error refusal = MOX_ERR_WRONG_FORMAT;  // the error a refusal leaves
  const char* warning = nullptr;
  const char* extra_section = nullptr;
  const std::uint8_t* extra_contents = nullptr;
  bool reserves = false;  // sizes the section table first and makes sections as an ELF file does
  int calls = 0;
};

behaviour behaviours[5];

void cleanup_nothing(mox*) {}

mox_cleanup_fn test_recognise(mox* h) {
  auto* b = static_cast<behaviour*>(const_cast<void*>(h->target->backend_data));
  ++b->calls;
  if (b->warning != nullptr) _mox_diagnostic("%s", b->warning);
  // Every attempt leaves traces a failed candidate must not keep: a section and pool memory.
  if (b->reserves) {
    _mox_section_table_reserve(h, 1000);
    (void)mox_section_create_duplicate(h, h->target->name, MOX_SEC_HAS_CONTENTS);
  } else {
    (void)mox_section_create(h, h->target->name, MOX_SEC_HAS_CONTENTS);
  }
  (void)mox_alloc(h, 5000);
  if (b->extra_section != nullptr) {
    mox_section* s = mox_section_create(h, b->extra_section, MOX_SEC_HAS_CONTENTS | MOX_SEC_IN_MEMORY);
    s->size = 8;
    s->contents = const_cast<std::uint8_t*>(b->extra_contents);
  }
  if (!(b->calls == 1 ? b->matches : b->matches_again)) {
    mox_set_error(b->refusal);
    return nullptr;
  }
  if (h->format == MOX_FORMAT_ARCHIVE) h->has_symbol_map = b->archive_map ? 1 : 0;
  return cleanup_nothing;
}

consteval mox_target test_target(const char* name, std::uint8_t priority, behaviour* b) {
  mox_target t = generic_target(name, MOX_FLAVOUR_UNKNOWN, MOX_LITTLE_ENDIAN);
  t.recognition_priority = priority;
  for (auto& r : t.recognise_as) r = test_recognise;
  t.archive_magic_first = false;  // it reads whatever it is given
  t.backend_data = b;
  return t;
}

constexpr mox_target A2 = test_target("A", 2, &behaviours[0]);
constexpr mox_target B1 = test_target("B", 1, &behaviours[1]);
constexpr mox_target B2 = test_target("B", 2, &behaviours[1]);
constexpr mox_target C1 = test_target("C", 1, &behaviours[2]);
constexpr mox_target D1 = test_target("D", 1, &behaviours[3]);
constexpr mox_target X = test_target("X", 9, &behaviours[4]);  // the default when none of the others is

constexpr std::array<mox_archive_magic, 2> both_magics = {{
    {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'},
    {'!', '<', 't', 'h', 'i', 'n', '>', '\n'},
}};
constexpr std::array<mox_archive_magic, 1> normal_magic_only = {{{'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}}};

// A target whose archive recogniser vouches that it refuses files without one of its archive
// magics first.
consteval mox_target magic_first_target(const char* name, behaviour* b,
                                        std::span<const mox_archive_magic> magics = both_magics) {
  mox_target t = test_target(name, 1, b);
  t.archive_magic_first = true;
  t.magic_first_recogniser = test_recognise;
  t.archive_magics = magics;
  return t;
}

constexpr mox_target M1 = magic_first_target("M", &behaviours[2]);
constexpr mox_target N1 = magic_first_target("N", &behaviours[3]);
constexpr mox_target T1 = magic_first_target("T", &behaviours[2], normal_magic_only);
constexpr mox_target E1 = magic_first_target("E", &behaviours[3], {});  // accepts no magic at all
static_assert(all_slots_filled(M1) && all_slots_filled(A2));

// The summary of candidates is known when they are: lists of the same magics count once, a
// candidate without magics adds none, and one that reads anything spoils the shortcut.
constexpr std::array<const mox_target*, 5> magic_first_list = {&M1, &N1, &T1, &E1, nullptr};
static_assert(mox_summarise_registry(magic_first_list).all_magic_first);
static_assert(mox_summarise_registry(magic_first_list).list_count == 2);
constexpr std::array<const mox_target*, 3> mixed_list = {&M1, &A2, nullptr};
static_assert(!mox_summarise_registry(mixed_list).all_magic_first);

class Recognise : public ::testing::Test {
 protected:
  void SetUp() override {
    for (behaviour& b : behaviours) b = behaviour{};
    handle_.reset(mox_open_memory("file.o", nullptr, "contents", 8));
    ASSERT_NE(handle_, nullptr);
    probe_ = mox_alloc(handle_.get(), 1);
    mox_release(handle_.get(), probe_);
    ids_before_ = _mox_section_id_counter();
  }

  bool run(std::vector<const mox_target*> registry, mox_format format, const mox_target* default_vector = &X,
           bool with_list = false) {
    registry.push_back(nullptr);
    names_.clear();
    const char** matching = nullptr;
    testing::captured_messages captured;
    const bool ok = _mox_recognise_among(handle_.get(), format, with_list ? &matching : nullptr, registry,
                                         mox_summarise_registry(registry), default_vector);
    printed_ = captured.take();
    if (matching != nullptr) {
      for (const char** n = matching; *n != nullptr; ++n) names_.push_back(*n);
      std::free(matching);
    }
    return ok;
  }

  std::string section_names() const {
    std::string names;
    for (mox_section* s = handle_->sections; s != nullptr; s = s->next) names += s->name;
    return names;
  }

  // Unchanged handle: no format, no sections, the pool and the id counter as before.
  void expect_untouched() {
    EXPECT_EQ(handle_->format, MOX_FORMAT_UNKNOWN);
    EXPECT_EQ(handle_->section_count, 0u);
    EXPECT_EQ(handle_->sections, nullptr);
    EXPECT_EQ(handle_->format_data, nullptr);
    EXPECT_EQ(_mox_section_id_counter(), ids_before_);
    EXPECT_EQ(mox_alloc(handle_.get(), 1), probe_) << "everything the candidates allocated was released";
  }

  handle_ptr handle_;
  void* probe_ = nullptr;
  std::uint32_t ids_before_ = 0;
  std::string printed_;
  std::vector<std::string> names_;
};

TEST_F(Recognise, DefaultVectorWinsAtOnce) {
  ASSERT_TRUE(run({&A2, &D1, &B2}, MOX_FORMAT_OBJECT, &D1));
  EXPECT_EQ(handle_->target, &D1);
  EXPECT_EQ(behaviours[1].calls, 0) << "nothing after the default vector is tried";
  EXPECT_EQ(section_names(), "D");
  EXPECT_EQ(handle_->sections->id, ids_before_);
}

TEST_F(Recognise, LowerPriorityWinsAndReadsAgain) {
  ASSERT_TRUE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(handle_->target, &B1);
  EXPECT_EQ(handle_->format, MOX_FORMAT_OBJECT);
  EXPECT_EQ(behaviours[1].calls, 2);
  EXPECT_EQ(section_names(), "B");
  EXPECT_EQ(handle_->sections->id, ids_before_) << "ids of discarded attempts are reused";
  EXPECT_EQ(mox_section_by_name(handle_.get(), "B"), handle_->sections);
}

TEST_F(Recognise, FirstMatchKeepsItsStateWhenItWins) {
  ASSERT_TRUE(run({&B1, &A2}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(handle_->target, &B1);
  EXPECT_EQ(behaviours[1].calls, 1);
  EXPECT_EQ(section_names(), "B");
  EXPECT_EQ(mox_section_by_name(handle_.get(), "B"), handle_->sections) << "the section table came back too";
  EXPECT_EQ(mox_section_by_name(handle_.get(), "A"), nullptr);
  EXPECT_EQ(_mox_section_id_counter(), ids_before_ + 1);
}

// A table that puts its name index off holds its sections before any is indexed: the next
// attempt must neither share it with the first match nor find a failed attempt's sections in it.
TEST_F(Recognise, TablesWithAPutOffIndexComeBackWhole) {
  const struct {
    const char* name;
    std::vector<const mox_target*> registry;
    bool first_matches;
  } cases[] = {
      {"the first match wins over a later attempt", {&B1, &A2}, true},
      {"a failed attempt before the winner", {&A2, &B1}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    for (behaviour& b : behaviours) b.reserves = true;
    behaviours[0].matches = c.first_matches;
    ASSERT_TRUE(run(c.registry, MOX_FORMAT_OBJECT)) << c.name;
    EXPECT_EQ(handle_->target, &B1) << c.name;
    EXPECT_EQ(section_names(), "B") << c.name;
    EXPECT_EQ(mox_section_by_name(handle_.get(), "B"), handle_->sections) << c.name;
    EXPECT_EQ(mox_section_by_name(handle_.get(), "A"), nullptr) << c.name;
  }
}

TEST_F(Recognise, EqualPrioritiesAreAmbiguous) {
  EXPECT_FALSE(run({&A2, &B2}, MOX_FORMAT_OBJECT, &X, true));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_AMBIGUOUS);
  EXPECT_EQ(names_, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(handle_->target->name, std::string(mox_default_target()->name)) << "the target chosen at opening stays";
  expect_untouched();
  EXPECT_FALSE(run({&A2, &B2}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_AMBIGUOUS);
}

TEST_F(Recognise, ListSettlesAPartialTieByRegistryOrder) {
  ASSERT_TRUE(run({&A2, &B1, &C1}, MOX_FORMAT_OBJECT, &X, true));
  EXPECT_EQ(handle_->target, &B1);
  EXPECT_EQ(section_names(), "B");
  SetUp();
  EXPECT_FALSE(run({&A2, &B1, &C1}, MOX_FORMAT_OBJECT)) << "without a list the tie stays";
  EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_AMBIGUOUS);
}

TEST_F(Recognise, NoMatchLeavesNothingBehind) {
  behaviours[0].matches = false;
  behaviours[1].matches = false;
  EXPECT_FALSE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_NOT_RECOGNIZED);
  expect_untouched();
}

// An input error left by an earlier failure (a thin archive entry that could not be opened, say)
// stays what it was when recognition succeeds without setting one of its own.
TEST_F(Recognise, AnEarlierInputErrorStaysAsItWas) {
  mox_set_input_error(handle_.get(), MOX_ERR_CANNOT_HANDLE);
  ASSERT_TRUE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(mox_get_error(), MOX_ERR_READING_INPUT);
  EXPECT_STREQ(mox_error_text(MOX_ERR_READING_INPUT), "error reading file.o: sorry, cannot handle this file");
}

// Running out of memory is no verdict on the file: the search ends there with that error, both
// for a named target and for a candidate of the search, and later candidates are not asked.
TEST_F(Recognise, MemoryExhaustedEndsTheSearch) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named target" : "search");
    SetUp();
    behaviours[0].matches = false;
    behaviours[0].refusal = MOX_ERR_NO_MEMORY;
    if (named) {
      handle_->target = &A2;
      handle_->target_by_default = 0;
    }
    EXPECT_FALSE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
    EXPECT_EQ(mox_get_error(), MOX_ERR_NO_MEMORY);
    EXPECT_EQ(behaviours[0].calls, 1);
    EXPECT_EQ(behaviours[1].calls, 0);
    expect_untouched();
  }
}

// Candidates that all refuse a file without an archive magic are not asked about one; a single
// candidate that might accept it, or a file that has the magic, brings the full search back.
TEST_F(Recognise, NoArchiveMagicSettlesTheArchiveSearchEarly) {
  struct magic_case {
    const char* name;
    const char* contents;
    std::vector<const mox_target*> registry;
    int expected_calls;  // of M and N together
  };
  const magic_case cases[] = {
      {"no magic, every candidate vouches", "contents", {&M1, &N1}, 0},
      {"too short for a magic", "!<ar", {&M1, &N1}, 0},
      {"no magic, one candidate does not vouch", "contents", {&M1, &A2, &N1}, 2},
      {"normal archive magic", "!<arch>\n", {&M1, &N1}, 2},
      {"thin archive magic", "!<thin>\n", {&M1, &N1}, 2},
      {"a magic no candidate accepts", "!<thin>\n", {&T1}, 0},
      {"a magic one candidate accepts", "!<arch>\n", {&T1}, 1},
      {"a candidate without magics refuses every magic", "!<thin>\n", {&T1, &E1}, 0},
      {"a magic a later candidate accepts", "!<thin>\n", {&E1, &M1}, 2},
  };
  for (const magic_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    handle_.reset(mox_open_memory("file.a", nullptr, c.contents, std::strlen(c.contents)));
    ASSERT_NE(handle_, nullptr);
    probe_ = mox_alloc(handle_.get(), 1);
    mox_release(handle_.get(), probe_);
    behaviours[0].matches = behaviours[2].matches = behaviours[3].matches = false;
    EXPECT_FALSE(run(c.registry, MOX_FORMAT_ARCHIVE));
    EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_NOT_RECOGNIZED);
    EXPECT_EQ(behaviours[2].calls + behaviours[3].calls, c.expected_calls);
    expect_untouched();
  }
}

TEST_F(Recognise, ReadErrorLeavesTheArchiveQuestionToTheSearch) {
  auto failing_read = [](mox*, void*, void*, std::uint64_t, std::int64_t) -> std::int64_t {
    mox_set_error(MOX_ERR_SYSTEM_CALL);
    return -1;
  };
  handle_.reset(mox_open_callbacks("file.a", nullptr, nullptr, failing_read, nullptr, nullptr));
  ASSERT_NE(handle_, nullptr);
  EXPECT_FALSE(run({&M1, &N1}, MOX_FORMAT_ARCHIVE));
  // The candidates were asked, so whatever they meet reading the file is what gets reported.
  EXPECT_EQ(behaviours[2].calls + behaviours[3].calls, 2);
}

TEST_F(Recognise, FallbackArchiveMatchesCountOnlyWithoutFullMatches) {
  behaviours[0].archive_map = false;
  ASSERT_TRUE(run({&A2, &B2}, MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(handle_->target, &B2) << "a full match beats an earlier fallback";

  SetUp();
  behaviours[0].archive_map = false;
  behaviours[1].archive_map = false;
  EXPECT_FALSE(run({&A2, &B2}, MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_AMBIGUOUS);
  ASSERT_TRUE(run({&A2, &B2}, MOX_FORMAT_ARCHIVE, &X, true));
  EXPECT_EQ(handle_->target, &A2) << "with a list the first fallback in registry order wins";

  SetUp();
  behaviours[1].archive_map = false;
  behaviours[3].archive_map = false;
  ASSERT_TRUE(run({&D1, &B2}, MOX_FORMAT_ARCHIVE, &D1));
  EXPECT_EQ(handle_->target, &D1) << "a fallback of the default vector stays chosen";
  EXPECT_EQ(behaviours[1].calls, 1);
}

// A success sets no error of its own: a later failure that sets none (a symbol table the winner
// cannot decode) must still find the error an earlier question left, not a cleared one.
TEST_F(Recognise, SuccessLeavesTheErrorAsTheAttemptsLeftIt) {
  struct error_case {
    const char* name;
    std::vector<const mox_target*> registry;
    const mox_target* default_vector;
    bool a_matches;
    mox_error before;
    mox_error after;
  };
  const error_case cases[] = {
      {"default vector at once", {&D1, &B2}, &D1, true, MOX_ERR_FORMAT_NOT_RECOGNIZED, MOX_ERR_FORMAT_NOT_RECOGNIZED},
      {"search after a refusal", {&A2, &B1}, &X, false, MOX_ERR_NONE, MOX_ERR_WRONG_FORMAT},
      {"search without refusals", {&A2, &B1}, &X, true, MOX_ERR_FILE_TRUNCATED, MOX_ERR_FILE_TRUNCATED},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    behaviours[0].matches = c.a_matches;
    mox_set_error(c.before);
    ASSERT_TRUE(run(c.registry, MOX_FORMAT_OBJECT, c.default_vector));
    EXPECT_EQ(mox_get_error(), c.after);
  }
}

// An error left over from before the call says nothing about this file's members.
TEST_F(Recognise, StaleMemberErrorDoesNotMakeAFallback) {
  mox_set_error(MOX_ERR_WRONG_MEMBER_FORMAT);
  ASSERT_TRUE(run({&A2, &B1}, MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(handle_->target, &B1) << "two full matches, settled by priority";
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_MEMBER_FORMAT);
}

TEST_F(Recognise, OnlyTheWinnersWarningsAreShown) {
  behaviours[0].warning = "from A";
  behaviours[0].matches = false;
  behaviours[1].warning = "from B";
  ASSERT_TRUE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(printed_.find("from A"), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("from B\n"), std::string::npos) << printed_;
}

TEST_F(Recognise, FailureShowsWarningsOnlyWhenAllCandidatesAgree) {
  behaviours[0] = {.matches = false, .warning = "same"};
  behaviours[1] = {.matches = false, .warning = "same"};
  EXPECT_FALSE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(printed_.find("same"), printed_.rfind("same")) << "printed once: " << printed_;
  EXPECT_NE(printed_.find("same"), std::string::npos);

  SetUp();
  behaviours[0] = {.matches = false, .warning = "same"};
  behaviours[1] = {.matches = false, .warning = "different"};
  EXPECT_FALSE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(printed_, "");
}

TEST_F(Recognise, WinnerThatFailsOnSecondReadingIsAFailure) {
  behaviours[1].matches_again = false;
  EXPECT_FALSE(run({&A2, &B1}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(mox_get_error(), MOX_ERR_WRONG_FORMAT) << "the error of the failed reading";
  EXPECT_NE(printed_.find("assertion fail recognise.cpp:"), std::string::npos) << printed_;
  expect_untouched();
}

TEST_F(Recognise, RecognisedHandleAnswersWithoutReading) {
  ASSERT_TRUE(run({&A2}, MOX_FORMAT_OBJECT));
  const std::vector<const mox_target*> only_a = {&A2, nullptr};
  EXPECT_TRUE(_mox_recognise_among(handle_.get(), MOX_FORMAT_OBJECT, nullptr, only_a, mox_summarise_registry(only_a), &X));
  EXPECT_FALSE(_mox_recognise_among(handle_.get(), MOX_FORMAT_ARCHIVE, nullptr, only_a, mox_summarise_registry(only_a), &X));
  EXPECT_EQ(behaviours[0].calls, 1);
}

TEST_F(Recognise, InvalidRequests) {
  handle_->direction = MOX_DIR_WRITE;
  EXPECT_FALSE(run({&A2}, MOX_FORMAT_OBJECT));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  handle_->direction = MOX_DIR_READ;
  EXPECT_FALSE(run({&A2}, static_cast<mox_format>(4)));
  EXPECT_EQ(mox_get_error(), MOX_ERR_INVALID_OPERATION);
  EXPECT_EQ(behaviours[0].calls, 0);
}

TEST_F(Recognise, NamedBinaryIsNeverAnArchive) {
  handle_ptr h(mox_open_memory("raw", "binary", "bytes", 5));
  EXPECT_FALSE(mox_recognise(h.get(), MOX_FORMAT_ARCHIVE));
  EXPECT_EQ(mox_get_error(), MOX_ERR_FORMAT_NOT_RECOGNIZED);
  EXPECT_TRUE(mox_recognise(h.get(), MOX_FORMAT_OBJECT));
  EXPECT_STREQ(h->target->name, "binary");
}

TEST_F(Recognise, LtoKinds) {
  static const std::uint8_t slim[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  static const std::uint8_t fat[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  struct {
    const char* section;
    const std::uint8_t* contents;
    unsigned kind;
  } cases[] = {
      {nullptr, nullptr, MOX_LTO_ORDINARY},
      {".zot_object_only", fat, MOX_LTO_MIXED},
      {".zot.lto_.lto.1", slim, MOX_LTO_SLIM},
      {".zot.lto_.lto.main", fat, MOX_LTO_FAT},
  };
  for (const auto& c : cases) {
    SetUp();
    behaviours[0].extra_section = c.section;
    behaviours[0].extra_contents = c.contents;
    ASSERT_TRUE(run({&A2}, MOX_FORMAT_OBJECT));
    EXPECT_EQ(handle_->lto_kind, c.kind) << (c.section ? c.section : "(none)");
  }
}

TEST(RecogniseNames, FormatNames) {
  EXPECT_STREQ(mox_format_name(MOX_FORMAT_UNKNOWN), "unknown");
  EXPECT_STREQ(mox_format_name(MOX_FORMAT_OBJECT), "object");
  EXPECT_STREQ(mox_format_name(MOX_FORMAT_ARCHIVE), "archive");
  EXPECT_STREQ(mox_format_name(MOX_FORMAT_CORE), "core");
  EXPECT_STREQ(mox_format_name(static_cast<mox_format>(4)), "invalid");
}

}  // namespace
}  // namespace libmox
