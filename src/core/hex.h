// Lower-case hexadecimal encoding and a strict decoder.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Two lower-case digits per byte, high nibble first.
std::string to_hex(std::string_view bytes);

// Decodes two digits (either case) per byte. Throws StoreError::hex with "Odd number of digits"
// (checked first) or "Invalid character '<c>' at position N" for the first non-digit byte.
std::string from_hex(std::string_view text);

}  // namespace qn
