/*
 * Converts between RFC 3339 text and Timestamp, a count of seconds since 1970-01-01 UTC plus
 * nanoseconds. Parsing walks the text with Scan and checks each field's range. It then turns the
 * date into a day count with days_from_civil and subtracts the offset. Formatting goes back
 * through civil_from_days and always writes UTC with a Z. Both directions use floor_div, so
 * instants before 1970 split into a negative day and a time of day from 0 to 86399 seconds.
 */
#include "core/timestamp.h"

#include <chrono>

namespace qn {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

constexpr int64_t floor_div(int64_t a, int64_t b) {
  // Rounds toward minus infinity where / truncates toward zero: floor_div(-1, 86400) is 0 - 1 =
  // -1, the day before the epoch.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day ends the year. Trace for 1970-01-01: y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(int64_t z) {
  // As the trace in days_from_civil shows, 719468 is the day count from 0000-03-01 to 1970-01-01,
  // so z now counts from the start of an era.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // The year here runs from March, so January and February belong to the following one.
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr unsigned days_in_month(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: February has 28 days in 1900 and 29 in 2000.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // Pads on the left up to width but never truncates: year 12345 at width 4 stays 12345.
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A cursor over the text; every step reports the parser's message on failure.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }

  // Exactly `width` decimal digits.
  bool digits(int width, unsigned& out, std::string_view& err) {
    out = 0;
    for (int k = 0; k < width; ++k) {
      if (at_end()) return (err = kTooShort), false;
      const char c = s_[i_];
      if (c < '0' || c > '9') return (err = kInvalid), false;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return true;
  }

  bool literal(char want, std::string_view& err) {
    if (at_end()) return (err = kTooShort), false;
    if (s_[i_] != want) return (err = kInvalid), false;
    ++i_;
    return true;
  }

  // Only the input is lowercased, so word must be given in lowercase.
  bool rest_is(std::string_view word) const {
    if (s_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      const char c = s_[i_ + k];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != word[k]) return false;
    }
    return true;
  }
  void advance(size_t n) { i_ += n; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Four digits, or the writer's form for years outside 0..9999: a sign and four or more digits.
bool parse_year(Scan& in, int64_t& year, std::string_view& err) {
  unsigned part;
  // Unsigned years are exactly four digits, so 12345 fails at the fifth digit, where '-' is
  // expected.
  if (in.at_end() || (in.peek() != '+' && in.peek() != '-')) {
    if (!in.digits(4, part, err)) return false;
    year = part;
    return true;
  }
  const bool negative = in.peek() == '-';
  in.skip();
  if (!in.digits(4, part, err)) return false;
  year = part;
  // Up to nine digits in all, far beyond any instant the system makes, so nothing overflows.
  for (int n = 4; n < 9 && !in.at_end() && in.peek() >= '0' && in.peek() <= '9'; ++n) {
    year = year * 10 + (in.peek() - '0');
    in.skip();
  }
  if (negative) year = -year;
  return true;
}

// Offset east of UTC in seconds, from "Z", "z", "UTC" (any case) or "+hh:mm" / "+hhmm".
bool parse_offset(Scan& in, int64_t& offset, std::string_view& err) {
  if (in.at_end()) return (err = kTooShort), false;
  const char c = in.peek();
  if (c == 'Z' || c == 'z') {
    in.skip();
    offset = 0;
    return true;
  }
  // Tried only after Z, and rest_is lowercases the input, so UTC, utc and Utc all match.
  if (in.rest_is("utc")) {
    in.advance(3);
    offset = 0;
    return true;
  }
  if (c != '+' && c != '-') return (err = kInvalid), false;
  in.skip();
  unsigned hh, mm;
  if (!in.digits(2, hh, err)) return false;
  // The colon is optional, so +05:30 and +0530 both give 5 * 3600 + 30 * 60 = 19800.
  if (!in.at_end() && in.peek() == ':') in.skip();
  if (!in.digits(2, mm, err)) return false;
  if (hh > 23 || mm > 59) return (err = kOutOfRange), false;
  offset = (c == '-' ? -1 : 1) * static_cast<int64_t>(hh * 3600 + mm * 60);
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // floor_div keeps nanos in 0..999999999 even for clock values before the epoch.
  const int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<uint32_t>(ns - secs * 1'000'000'000)};
}

std::optional<Timestamp> parse_rfc3339(std::string_view text, std::string_view* error) {
  std::string_view err;
  auto fail = [&](std::string_view e) -> std::optional<Timestamp> {
    if (error) *error = e;
    return std::nullopt;
  };
  Scan in(text);
  unsigned month, day, hour, minute, second;
  int64_t year = 0;
  if (!parse_year(in, year, err) || !in.literal('-', err) || !in.digits(2, month, err)) {
    return fail(err);
  }
  if (month < 1 || month > 12) return fail(kOutOfRange);
  if (!in.literal('-', err) || !in.digits(2, day, err)) return fail(err);
  // Only 1..31 is checked here; the fit within the month is checked after the whole text parses,
  // so a format error is reported ahead of a February 30.
  if (day < 1 || day > 31) return fail(kOutOfRange);
  if (in.at_end()) return fail(kTooShort);
  // The date and the time may be separated by T, t or a space.
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return fail(kInvalid);
  in.skip();
  if (!in.digits(2, hour, err)) return fail(err);
  if (hour > 23) return fail(kOutOfRange);
  if (!in.literal(':', err) || !in.digits(2, minute, err)) return fail(err);
  if (minute > 59) return fail(kOutOfRange);
  if (!in.literal(':', err) || !in.digits(2, second, err)) return fail(err);
  // A leap second (60) has no representation in a count of seconds that skips them.
  if (second > 59) return fail(kOutOfRange);
  uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.skip();
    if (in.at_end()) return fail(kTooShort);
    int n = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits beyond nanoseconds are read and dropped.
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(in.peek() - '0');
      ++n;
      in.skip();
    }
    if (n == 0) return fail(kInvalid);
    // Scales to nanoseconds: .5 reads 5 with n at 1, and 5 * 10^8 gives 500000000. Digits past the
    // ninth are truncated, not rounded.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (!parse_offset(in, offset, err)) return fail(err);
  if (!in.at_end()) return fail(kTooLong);
  if (day > days_in_month(year, month)) return fail(kOutOfRange);
  const int64_t days = days_from_civil(year, month, day);
  const int64_t local =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // Subtracting the offset gives UTC: 12:00 at +02:00 is 10:00 UTC.
  return Timestamp{local - offset, nanos};
}

void append_rfc3339(std::string& out, Timestamp t) {
  const int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const int64_t sod = t.seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  // Years outside 0..9999 take a sign and at least four digits, the form parse_year accepts: year
  // -1 is written as -0001.
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<uint64_t>(c.year), 4);
  } else {
    out.push_back(c.year < 0 ? '-' : '+');
    // The magnitude is 0 minus the unsigned value, which cannot overflow the way negating an
    // int64_t can.
    append_digits(
        out, c.year < 0 ? 0 - static_cast<uint64_t>(c.year) : static_cast<uint64_t>(c.year), 4);
  }
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<uint64_t>(sod / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(sod % 60), 2);
  const uint32_t n = t.nanos;
  if (n != 0) {
    out.push_back('.');
    // The fraction uses the shortest exact width of 3, 6 or 9 digits: 500000000 ns writes .500,
    // 1500000 ns writes .001500, and zero writes no fraction.
    if (n % 1'000'000 == 0) {
      append_digits(out, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
      append_digits(out, n / 1'000, 6);
    } else {
      append_digits(out, n, 9);
    }
  }
  // No offset is kept, so the output is always UTC.
  out.push_back('Z');
}

std::string format_rfc3339(Timestamp t) {
  std::string out;
  // 32 covers the longest usual form: 20 characters plus up to 10 for the fraction.
  out.reserve(32);
  append_rfc3339(out, t);
  return out;
}

}  // namespace qn
