// A UTC instant with nanosecond resolution, and its RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z, leap seconds not counted; negative before the epoch.
  int64_t seconds = 0;
  // Always below 1,000,000,000.
  uint32_t nanos = 0;

  // The system clock's current time.
  static Timestamp now();

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Parses an RFC 3339 date and time ("2025-01-02T03:04:05.5+01:00") and converts it to UTC.
// The year has four digits, or a sign and four to nine digits (the writer's form for years
// outside 0..9999). Accepts "T", "t" or a space between date and time, a fraction of any length
// (digits after the ninth are dropped), and "Z", "z", "UTC" in any case or a numeric
// "+hh:mm"/"-hh:mm" offset. On failure returns nullopt and, when `error` is given, sets it to one
// of the static messages "input contains invalid characters", "premature end of input", "trailing
// input" or "input is out of range".
std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string_view* error = nullptr);

// Appends the canonical text: "YYYY-MM-DDThh:mm:ss" in UTC, then "." and 3, 6 or 9 fraction
// digits (the fewest that are exact; none when the nanoseconds are zero), then "Z". Years outside
// 0..9999 carry a sign and at least four digits ("+10000", "-0001"). Never allocates beyond the
// growth of `out`.
void append_rfc3339(std::string& out, Timestamp t);
std::string format_rfc3339(Timestamp t);

}  // namespace qn
