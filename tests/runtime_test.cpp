// The run-time below the show: the one random generator, its numbers for fixed seeds and the
// seed it takes from the time of day.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/headless/headless.hpp"
#include "platform/pc.hpp"
#include "runtime/random.hpp"
#include "tests/support/run_in_machine.hpp"

namespace retrace {
namespace {

std::vector<int> Draws(int16_t n, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(RandomBelow(n));
  return out;
}

// The first ten numbers after SeedRandom(seed), worked out by hand from xoshiro128** with the
// splitmix32-style seeding and rejection of the top partial range.
TEST(RandomBelow, GivesTheseNumbersForFixedSeeds) {
  struct Case {
    uint32_t seed;
    int16_t n;
    std::vector<int> first;
  } cases[] = {
      {1, 16, {14, 7, 15, 5, 2, 0, 10, 1, 3, 2}},
      {1, 320, {158, 231, 111, 69, 66, 128, 90, 289, 35, 258}},
      {1, 200, {158, 151, 71, 29, 66, 128, 130, 49, 195, 18}},
      {1, 30000, {24158, 19751, 17871, 1829, 6066, 16128, 24730, 17649, 12595, 23618}},
      {1234, 16, {5, 5, 3, 4, 4, 12, 11, 5, 3, 10}},
      {1234, 1000, {933, 285, 715, 276, 396, 428, 131, 373, 267, 922}},
      {4320000, 16, {2, 2, 12, 11, 12, 6, 12, 7, 7, 11}},
      {4320000, 320, {130, 2, 300, 171, 76, 54, 236, 295, 263, 91}},
      {4320000, 200, {90, 122, 180, 131, 36, 174, 76, 135, 183, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", RandomBelow(" + std::to_string(c.n) + ")");
    SeedRandom(c.seed);
    EXPECT_EQ(Draws(c.n, 10), c.first);
  }
}

TEST(RandomBelow, StaysBelowItsBoundAndReachesEveryValue) {
  SeedRandom(99);
  for (int16_t n : {2, 3, 7, 16, 40, 320}) {
    SCOPED_TRACE(n);
    std::set<int> seen;
    for (int i = 0; i < 100 * n; ++i) {
      const int v = RandomBelow(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  }
  EXPECT_EQ(RandomBelow(1), 0);
}

// Randomize seeds with ((hours · 60 + minutes) · 60 + seconds) · 100 + hundredths.
TEST(RandomBelow, TheSeedIsTheTimeOfDayInHundredths) {
  struct Case {
    TimeOfDay time;
    std::vector<int> first;  // RandomBelow(1000) after Randomize
  } cases[] = {
      {{12, 0, 0, 0}, {490, 522, 180, 931, 836, 774}},    // seed 4,320,000
      {{12, 34, 56, 78}, {351, 458, 22, 819, 669, 504}},  // seed 4,529,678
      {{0, 0, 0, 1}, {158, 751, 871, 829, 66, 128}},      // seed 1
      {{23, 59, 59, 99}, {329, 803, 182, 764, 313, 674}},  // seed 8,639,999
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time.Hours) + ":" + std::to_string(c.time.Minutes) + ":" +
                 std::to_string(c.time.Seconds) + "." + std::to_string(c.time.Hundredths));
    platform::HeadlessOptions options;
    options.time = c.time;
    std::vector<int> drawn;
    testing::RunInMachine(
        [&] {
          Randomize();
          drawn = Draws(1000, 6);
        },
        options);
    EXPECT_EQ(drawn, c.first);
  }
}

}  // namespace
}  // namespace retrace
