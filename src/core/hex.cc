#include "core/hex.h"

#include "core/store_error.h"
#include "core/text.h"

namespace qn {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

std::string from_hex(std::string_view text) {
  // The length check comes first, so an odd-length text never reports a bad character.
  if (text.size() % 2 != 0) throw StoreError::hex("Odd number of digits");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    int v = nibble(text[i]);
    if (v < 0) {
      // The byte is shown as the character of the same code point, as a debug char literal.
      throw StoreError::hex("Invalid character " +
                            debug_quote_char(static_cast<unsigned char>(text[i])) +
                            " at position " + std::to_string(i));
    }
    out[i / 2] = static_cast<char>(i % 2 == 0 ? v << 4 : (out[i / 2] | v));
  }
  return out;
}

}  // namespace qn
