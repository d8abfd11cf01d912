// Text helpers shared by error messages and documents: lossy UTF-8 decoding and the debug
// quoting used wherever a message shows outside input.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text between double quotation marks with '"' and '\' backslashed, tab, CR, LF and NUL as
// \t \r \n \0, and control, unprintable and combining characters as \u{hex}. Input that is not
// UTF-8 is decoded lossily first.
std::string debug_quote(std::string_view utf8);

// One code point between single quotation marks, escaped the same way except that the single
// quote is backslashed instead of the double quote.
std::string debug_quote_char(char32_t c);

// Decodes the next code point of well-formed UTF-8 at s[i] and advances i.
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);

}  // namespace qn
