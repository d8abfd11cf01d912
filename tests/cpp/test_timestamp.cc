/*
 * Checks the RFC 3339 formatter and parser against fixed instants: how fraction digits are shown,
 * years outside 0000 to 9999 written with a sign, the offsets and letter cases the parser accepts,
 * the message each bad input gives, and that formatting and then parsing returns the same instant.
 */
#include <gtest/gtest.h>

#include "core/timestamp.h"

namespace qn {
namespace {

constexpr int64_t k20250102 = 1735787045;  // 2025-01-02T03:04:05Z

// The fraction is shown in the fewest groups of three digits that hold it: 500'000'000 ns gives
// ".500", 250'000 gives ".000250", and zero gives no fraction at all.
TEST(Timestamp, FormatFractionDigits) {
  const struct {
    uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-01-02T03:04:05Z"},
      {500'000'000, "2025-01-02T03:04:05.500Z"},
      {250'000, "2025-01-02T03:04:05.000250Z"},
      {123'456'789, "2025-01-02T03:04:05.123456789Z"},
      {1, "2025-01-02T03:04:05.000000001Z"},
      {123'456'000, "2025-01-02T03:04:05.123456Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339({k20250102, c.nanos}), c.text);
}

TEST(Timestamp, FormatYearsOutsideFourDigits) {
  EXPECT_EQ(format_rfc3339({0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339({-1, 999'999'999}), "1969-12-31T23:59:59.999999999Z");
  // -62167219200 seconds is the first second of year 0000, so one second earlier is written as
  // year -0001. 253402300800 is one second past the end of 9999 and is written as "+10000".
  EXPECT_EQ(format_rfc3339({-62167219200, 0}), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339({-62167219201, 0}), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339({253402300800, 0}), "+10000-01-01T00:00:00Z");
}

// An offset is subtracted to reach UTC: 23:34:05-03:30 on January 1 plus 3 h 30 min gives 03:04:05
// on January 2. Fraction digits past the ninth are dropped, not rounded. An offset of +00:01
// carries year 0000 back 60 seconds into -0001.
TEST(Timestamp, ParseAcceptedForms) {
  const struct {
    const char* text;
    Timestamp t;
  } cases[] = {
      {"2025-01-02T03:04:05Z", {k20250102, 0}},
      {"2025-01-02T04:04:05+01:00", {k20250102, 0}},
      {"2025-01-01T23:34:05-03:30", {k20250102, 0}},
      {"2025-01-02T04:04:05+0100", {k20250102, 0}},
      {"2025-01-02t03:04:05z", {k20250102, 0}},
      {"2025-01-02 03:04:05UTC", {k20250102, 0}},
      {"2025-01-02T03:04:05uTc", {k20250102, 0}},
      {"2025-01-02T03:04:05.5Z", {k20250102, 500'000'000}},
      {"2025-01-02T03:04:05.000250Z", {k20250102, 250'000}},
      {"2025-01-02T03:04:05.1234567891234Z", {k20250102, 123'456'789}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"0000-01-01T00:00:00+00:01", {-62167219260, 0}},
  };
  for (const auto& c : cases) {
    // Filled in only when parsing fails; it is printed to show why a case was rejected.
    std::string_view error;
    const auto t = parse_rfc3339(c.text, &error);
    ASSERT_TRUE(t) << c.text << ": " << error;
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

// February 29 fails in 2025 because it is not a leap year. Hour 24, second 60 and an offset of 24
// hours are all out of range.
TEST(Timestamp, ParseMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "premature end of input"},
      {"2025-01-02", "premature end of input"},
      {"2025-01-02T03:04:05", "premature end of input"},
      {"2025-01-02T03:04:05.", "premature end of input"},
      {"2025-01-02T03:04:05+01", "premature end of input"},
      {"x", "input contains invalid characters"},
      {"2025/01/02T03:04:05Z", "input contains invalid characters"},
      {"2025-01-02X03:04:05Z", "input contains invalid characters"},
      {"2025-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2025-01-02T03:04:05 Z", "input contains invalid characters"},
      {"25-01-02T03:04:05Z", "input contains invalid characters"},
      {"+123-01-02T03:04:05Z", "input contains invalid characters"},
      {"2025-01-02T03:04:05Zjunk", "trailing input"},
      {"2025-01-02T03:04:05+01:00 ", "trailing input"},
      {"2025-13-02T03:04:05Z", "input is out of range"},
      {"2025-00-02T03:04:05Z", "input is out of range"},
      {"2025-02-29T03:04:05Z", "input is out of range"},
      {"2025-04-31T03:04:05Z", "input is out of range"},
      {"2025-01-02T24:00:00Z", "input is out of range"},
      {"2025-01-02T03:60:05Z", "input is out of range"},
      {"2025-01-02T03:04:60Z", "input is out of range"},
      {"2025-01-02T03:04:05+24:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    std::string_view error;
    EXPECT_FALSE(parse_rfc3339(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
  }
}

// Every text the formatter produces parses back to the same instant, including the signed years
// that an offset can carry a parsed time into.
TEST(Timestamp, RoundTripAcrossYears) {
  // The last two samples format with signed years, so the parser must accept "-0001" and "+10000"
  // even though it rejects "+123".
  const Timestamp samples[] = {{-62167219200, 0},
                               {-1, 1},
                               {0, 0},
                               {951782400, 10'000},
                               {k20250102, 999'999'999},
                               {253402300799, 999'000'000},
                               {-62167219201, 0},
                               {253402300800, 0}};
  for (const Timestamp& t : samples) {
    // The error pointer is left out here; a failure shows up only through the assertion below.
    const auto back = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(back) << format_rfc3339(t);
    EXPECT_EQ(*back, t);
  }
}

TEST(Timestamp, NowIsNormalised) {
  const Timestamp t = Timestamp::now();
  // The seconds must lie within 366 days before the 2025 constant or later, so a zero reading
  // fails.
  EXPECT_LT(t.nanos, 1'000'000'000u);
  EXPECT_GT(t.seconds, k20250102 - 366 * 86400);
}

}  // namespace
}  // namespace qn
