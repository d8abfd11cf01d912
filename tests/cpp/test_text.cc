#include "core/text.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

struct QuoteCase {
  char32_t c;
  const char* shown;  // between the quotation marks
};

// Which characters the debug quoting escapes: controls, format characters, separators (but the
// plain space), private use, unassigned code points and marks that extend the grapheme before
// them; letters of any script, symbols and emoji stay as they are.
TEST(DebugQuote, UnprintableAndCombiningCharacters) {
  const QuoteCase cases[] = {
      {U'a', "a"},
      {U' ', " "},
      {U'~', "~"},
      {0x7f, "\\u{7f}"},          // control
      {0x85, "\\u{85}"},          // control (next line)
      {0xa0, "\\u{a0}"},          // space separator
      {0x3000, "\\u{3000}"},      // space separator
      {0x2028, "\\u{2028}"},      // line separator
      {0x2029, "\\u{2029}"},      // paragraph separator
      {0x200b, "\\u{200b}"},      // format
      {0x200d, "\\u{200d}"},      // format (zero-width joiner)
      {0xfeff, "\\u{feff}"},      // format
      {0xe000, "\\u{e000}"},      // private use
      {0x10ffff, "\\u{10ffff}"},  // unassigned
      {0x378, "\\u{378}"},        // unassigned
      {0x301, "\\u{301}"},        // combining acute accent
      {0x93f, "\xe0\xa4\xbf"},    // a spacing mark does not extend: shown
      {0x1f3fb, "\\u{1f3fb}"},    // emoji skin-tone modifier extends
      {0xe0100, "\\u{e0100}"},    // variation selector
      {0xe9, "\xc3\xa9"},
      {0x4e2d, "\xe4\xb8\xad"},
      {0x663, "\xd9\xa3"},
      {0x1f600, "\xf0\x9f\x98\x80"},
      {0x20ac, "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    std::string utf8;
    append_utf8(utf8, c.c);
    auto code_point = static_cast<unsigned>(c.c);
    EXPECT_EQ(debug_quote(utf8), "\"" + std::string(c.shown) + "\"") << std::hex << code_point;
    EXPECT_EQ(debug_quote_char(c.c), "'" + std::string(c.shown) + "'") << std::hex << code_point;
  }
}

}  // namespace
}  // namespace qn
