#include "base/warning_interval.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using agent_core::WarningIntervals;
using std::chrono::minutes;
using std::chrono::seconds;

const WarningIntervals::TimePoint kStart = WarningIntervals::TimePoint{} + std::chrono::hours(1);

TEST(WarningIntervals, EachNameIsSpacedOnItsOwn) {
  WarningIntervals w(minutes(1));
  EXPECT_TRUE(w.due("a", kStart));
  EXPECT_TRUE(w.due("b", kStart + seconds(1)));
  EXPECT_FALSE(w.due("a", kStart + seconds(59)));
  EXPECT_TRUE(w.due("a", kStart + seconds(60)));
  EXPECT_FALSE(w.due("b", kStart + seconds(60)));
}

// The names of a burst are let go by whatever call comes an interval later, a known name's
// included, and not only when a new name arrives.
TEST(WarningIntervals, ExpiredNamesAreLetGoOnAnyCall) {
  WarningIntervals w(minutes(1));
  for (int i = 0; i < 3000; ++i) w.due("burst " + std::to_string(i), kStart);
  w.due("steady", kStart + seconds(30));
  ASSERT_EQ(w.held(), 3001u);
  for (int i = 1; i <= 24 * 60; ++i) w.due("steady", kStart + minutes(i));
  EXPECT_EQ(w.held(), 1u);
  // A name forgotten is logged again when it comes back.
  EXPECT_TRUE(w.due("burst 7", kStart + minutes(24 * 60)));
}

// Past the bound, new names are still warned about, but all together at most once an interval.
TEST(WarningIntervals, NamesBeyondTheBoundShareOneSpacing) {
  WarningIntervals w(minutes(1));
  const size_t bound = WarningIntervals::kMaxNames;
  for (size_t i = 0; i < bound; ++i) ASSERT_TRUE(w.due("held " + std::to_string(i), kStart));
  size_t logged = 0;
  for (int i = 0; i < 50000; ++i)
    logged += w.due("flood " + std::to_string(i), kStart + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(w.held(), bound);
  EXPECT_EQ(logged, 1u);
  EXPECT_FALSE(w.due("held 5", kStart + seconds(30)));
  // Once the held names expire, new names get their own spacing again.
  EXPECT_TRUE(w.due("late", kStart + minutes(3)));
  EXPECT_EQ(w.held(), 1u);
}

}  // namespace
