// Positional decimal text of a 64-bit float, as the model arithmetic shows its parameters in
// error messages.
#pragma once

#include <string>

namespace qn {

// The shortest digits that read back to `value`, laid out without an exponent and without a
// trailing ".0" ("1", "0.0000001", "1500000000000000000000", "-0"); non-finite values are "NaN",
// "inf" and "-inf".
std::string plain_decimal_text(double value);

}  // namespace qn
