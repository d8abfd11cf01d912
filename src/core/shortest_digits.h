// The shortest decimal digits of a float, shared by every place that shows one as text.
#pragma once

#include <string>

namespace qn {

// The shortest digits that read back to the same value, as std::to_chars finds them (nearest,
// ties-to-even among equally short ones), without trailing zeros, and the decimal exponent of
// the first digit: 1500 is {"15", 3}, 0.0015 is {"15", -3}. Zero is {"0", 0}.
struct ShortestDigits {
  bool negative = false;
  char digits[32];
  int count = 0;
  int exponent = 0;
};

// `v` must be finite.
ShortestDigits shortest_digits(double v);
ShortestDigits shortest_digits(float v);

// Appends the sign and the digits in positional notation, with no exponent and no fraction
// for an integral value: "1500", "1.5", "0.0015", "-0".
void append_positional(std::string& out, const ShortestDigits& d);

}  // namespace qn
