// SPDX-License-Identifier: MIT
#include <cmath>
#include <limits>
#include <string>

#include "marovex/general.h"
#include "test_support.h"

namespace {

// Pins the exact text or whole-number parts that num2string, seconds2timeformat and timeofcalc
// produce, including for negative, huge and non-finite input.
class FormatTest : public testsupport::TempDirTest {};

// 1234.5 keeps six significant digits, while 1234 gets three and turns into "1.23e+03". Negative
// numbers get three even with a fraction, hence "-3.14" for -3.14159.
TEST_F(FormatTest, DoublesGetSixDigitsWithAFractionAndThreeOtherwise) {
  struct Row {
    double number;
    std::string text;
  } rows[] = {
      {5, "5"},
      {100, "100"},
      {999, "999"},
      {1000, "1e+03"},
      {1234, "1.23e+03"},
      {123456, "1.23e+05"},
      {0, "0"},
      {0.5, "0.5"},
      {10.25, "10.25"},
      {3.14159265, "3.14159"},
      {1234.5, "1234.5"},
      {1234567.5, "1.23457e+06"},
      {0.001, "0.001"},
      {0.00005, "5e-05"},
      {-2.5, "-2.5"},
      {-3.14159, "-3.14"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {59.9999999, "60"},
      {-1000, "-1e+03"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(num2string(row.number), row.text);
  }
}

// The argument type picks the overload: 1000 as an int stays "1000", but as a double it reads
// "1e+03".
TEST_F(FormatTest, IntsArePlainDecimal) {
  struct Row {
    int number;
    std::string text;
  } rows[] = {
      {5, "5"},         {1000, "1000"}, {2147483647, "2147483647"},       {-1234, "-1234"},
      {-1000, "-1000"}, {0, "0"},       {-2147483647 - 1, "-2147483648"},
  };
  for (const Row& row : rows) EXPECT_EQ(num2string(row.number), row.text);
}

// Hours and minutes are cut to whole numbers and only the seconds keep a fraction: 3725.5 is 1 h,
// 2 min and 5.5 s. Rounding happens in the text alone, so 59.9999999 shows as 60 without a carry
// into the minutes. Parts are not padded, and each nonzero part of a negative duration carries its
// own sign.
TEST_F(FormatTest, DurationsAsHoursMinutesSeconds) {
  struct Row {
    double duration;
    std::string text;
  } rows[] = {
      {0, "0:0:0"},           {59, "0:0:59"},
      {61, "0:1:1"},          {3600, "1:0:0"},
      {3725, "1:2:5"},        {3725.5, "1:2:5.5"},
      {45.25, "0:0:45.25"},   {86399, "23:59:59"},
      {90061, "25:1:1"},      {3600001, "1e+03:0:1"},
      {-3725, "-1:-2:-5"},    {3599.9999999, "0:59:60"},
      {59.9999999, "0:0:60"}, {-0.5, "0:0:-0.5"},
      {7200.5, "2:0:0.5"},    {3600.0 * 1e12, "1e+12:0:0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(seconds2timeformat(row.duration), row.text);
  }
}

TEST_F(FormatTest, TicksSplitIntoWholeHoursMinutesSeconds) {
  struct Row {
    long ticks;
    double ticks_per_second;
    int hours, minutes, seconds;
  } rows[] = {
      {3725, 1, 1, 2, 5},   {3725000000L, 1000000, 1, 2, 5},
      {4000, 2, 0, 33, 20}, {5400, 1, 1, 30, 0},
      {0, 1, 0, 0, 0},      {3661, 1, 1, 1, 0},
      {7322, 1, 2, 2, 1},   {-3725, 1, -1, -2, -5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.ticks) + " at " + std::to_string(row.ticks_per_second));
    // No row expects 99, so an output that timeofcalc leaves unset is noticed.
    int hours = 99, minutes = 99, seconds = 99;
    timeofcalc(row.ticks, hours, minutes, seconds, row.ticks_per_second);
    EXPECT_EQ(hours, row.hours);
    EXPECT_EQ(minutes, row.minutes);
    EXPECT_EQ(seconds, row.seconds);
  }
}

TEST_F(FormatTest, TicksBeyondTheIntRangeStayDefined) {
  int hours = 0, minutes = 0, seconds = 0;
  // Dividing by a zero rate gives infinity, and converting that to int is undefined in C++; the
  // largest int is expected instead.
  timeofcalc(1, hours, minutes, seconds, 0);
  EXPECT_EQ(hours, 2147483647);
  // Zero ticks at a zero rate is 0/0, not a number, and must give zeros.
  timeofcalc(0, hours, minutes, seconds, 0);
  EXPECT_EQ(hours, 0);
  EXPECT_EQ(minutes, 0);
  EXPECT_EQ(seconds, 0);
  // About -2.5e21 hours, far below the int range, so the smallest int is expected.
  timeofcalc(-9000000000000000000L, hours, minutes, seconds, 1e-6);
  EXPECT_EQ(hours, -2147483647 - 1);
}

}  // namespace
