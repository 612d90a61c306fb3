/*
 * Checks the waits Backoff hands out: next() keeps the count inside the object and reset() clears
 * it, while after() takes a count kept by the caller. The second test compares both ways step by
 * step.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using vonel::platform::Backoff;

TEST(Backoff, DoublesFromTheFirstUpToTheMaximumAndStartsOverWhenReset) {
  struct Case {
    std::string name;
    double first;
    double maximum;
    int resetAfter;  // -1: never
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"doubling capped at the maximum", 1, 8, -1, {1, 2, 4, 8, 8, 8}},
      {"a maximum between two doublings", 1, 30, -1, {1, 2, 4, 8, 16, 30, 30}},
      {"a first wait below one second", 0.25, 1, -1, {0.25, 0.5, 1, 1}},
      {"first and maximum the same", 5, 5, -1, {5, 5, 5}},
      {"a first above the maximum is cut to it", 10, 4, -1, {4, 4}},
      {"reset starts over at the first", 1, 16, 3, {1, 2, 4, 1, 2, 4, 8}},
  };
  for (const auto& c : cases) {
    Backoff backoff(c.first, c.maximum);
    EXPECT_FALSE(backoff.running()) << c.name;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      // The reset comes just before the wait of this index: with 3, waits 0 to 2 are 1, 2, 4 and
      // wait 3 is 1 again. No index equals -1.
      if (static_cast<int>(i) == c.resetAfter) {
        backoff.reset();
        EXPECT_FALSE(backoff.running()) << c.name;
      }
      EXPECT_DOUBLE_EQ(backoff.next(), c.waits[i]) << c.name << " wait " << i;
      EXPECT_TRUE(backoff.running()) << c.name;
    }
  }
}

TEST(Backoff, TheWaitAfterACountKeptElsewhereIsTheSameSeries) {
  constexpr Backoff restarts{1, 16};
  Backoff counted = restarts;
  for (std::size_t taken = 0; taken < 8; ++taken)
    EXPECT_DOUBLE_EQ(restarts.after(taken), counted.next()) << taken;
  // Doubling 60 times would give 2^60, so the last term checks the cap on a large count, at
  // compile time.
  static_assert(restarts.after(0) == 1 && restarts.after(2) == 4 && restarts.after(60) == 16);
}

}  // namespace
