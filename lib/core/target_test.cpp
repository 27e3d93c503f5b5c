// Tests of the generic slot fillers that stand in for a format's own symbol visit.
#include "lib/core/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/core_test_util.h"

namespace libmox {
namespace {

using testing::handle_ptr;

// Symbols a test format hands out; how many, and whether its bound or its read fails.
struct symbol_supply {
  std::vector<mox_symbol> symbols;
  bool bound_fails = false;
  bool read_fails = false;
};

symbol_supply supply;

std::int64_t supply_bound(mox*) {
  if (supply.bound_fails) {
    mox_set_error(MOX_ERR_FILE_TOO_BIG);
    return -1;
  }
  return static_cast<std::int64_t>((supply.symbols.size() + 1) * sizeof(mox_symbol*));
}

std::int64_t supply_read(mox*, mox_symbol** table) {
  if (supply.read_fails) {
    mox_set_error(MOX_ERR_FILE_TRUNCATED);
    return -1;
  }
  for (std::size_t i = 0; i < supply.symbols.size(); ++i) table[i] = &supply.symbols[i];
  table[supply.symbols.size()] = nullptr;
  return static_cast<std::int64_t>(supply.symbols.size());
}

consteval mox_target supplying_target() {
  mox_target t = generic_target("supplying", MOX_FLAVOUR_UNKNOWN, MOX_LITTLE_ENDIAN);
  t.symbol_table_bound = supply_bound;
  t.read_symbol_table = supply_read;
  return t;
}

constexpr mox_target supplying = supplying_target();
static_assert(all_slots_filled(supplying));

TEST(GenericVisit, VisitsWhatTheTableReadGives) {
  struct visit_case {
    const char* name;
    std::size_t symbols;
    bool bound_fails;
    bool read_fails;
    std::int64_t count;
    mox_error error;
  };
  const visit_case cases[] = {
      {"no symbols", 0, false, false, 0, MOX_ERR_NONE},
      {"three symbols in order", 3, false, false, 3, MOX_ERR_NONE},
      {"bound fails", 2, true, false, -1, MOX_ERR_FILE_TOO_BIG},
      {"read fails", 2, false, true, -1, MOX_ERR_FILE_TRUNCATED},
  };
  handle_ptr handle(_mox_new_handle());
  ASSERT_NE(handle, nullptr);
  handle->target = &supplying;
  for (const visit_case& c : cases) {
    SCOPED_TRACE(c.name);
    supply = symbol_supply{};
    supply.bound_fails = c.bound_fails;
    supply.read_fails = c.read_fails;
    for (std::size_t i = 0; i < c.symbols; ++i) supply.symbols.push_back(mox_symbol{handle.get(), "s", i, 0, nullptr, {}});
    std::vector<const mox_symbol*> seen;
    mox_set_error(MOX_ERR_NONE);
    const std::int64_t count = for_each_symbol(handle.get(), [&seen](mox*, const mox_symbol* s) { seen.push_back(s); });
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(mox_get_error(), c.error);
    if (c.count < 0) continue;
    ASSERT_EQ(seen.size(), c.symbols);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &supply.symbols[i]);
  }
}

}  // namespace
}  // namespace libmox
