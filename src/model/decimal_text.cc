/*
 * Turns a double into plain decimal text, naming non-finite values before the shortest-digit
 * layout sees them.
 */
#include "model/decimal_text.h"

#include <cmath>

#include "core/shortest_digits.h"

namespace qn {

std::string plain_decimal_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  append_positional(out, shortest_digits(value));
  return out;
}

}  // namespace qn
