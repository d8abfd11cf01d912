#include "core/shortest_digits.h"

#include <charconv>
#include <cstddef>

namespace qn {
namespace {

// The scientific form of to_chars gives the shortest digits; its positional form would print
// the exact binary value's digits for large magnitudes.
template <class F>
ShortestDigits shortest_digits_of(F v) {
  char sci[48];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = sci;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, d.exponent);
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

}  // namespace

ShortestDigits shortest_digits(double v) { return shortest_digits_of(v); }
ShortestDigits shortest_digits(float v) { return shortest_digits_of(v); }

void append_positional(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  // Both are small (a count below 32, an exponent below 400 in magnitude), so size_t holds
  // every difference taken below.
  const auto n = static_cast<ptrdiff_t>(d.count);
  const auto exp = static_cast<ptrdiff_t>(d.exponent);
  if (exp >= n - 1) {
    out.append(d.digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(exp - n + 1), '0');
  } else if (exp >= 0) {
    out.append(d.digits, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(d.digits + exp + 1, static_cast<size_t>(n - exp - 1));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(d.digits, static_cast<size_t>(n));
  }
}

}  // namespace qn
