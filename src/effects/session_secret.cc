/*
 * Chooses the ledger's HMAC key. When QN_SESSION_SECRET is set and valid UTF-8, the key is its
 * hex, trimmed of Unicode white space; otherwise it is 32 bytes from getrandom, marked as drawn.
 */
#include "effects/session_secret.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/hex.h"
#include "core/input_error.h"
#include "core/store_error.h"
#include "core/text.h"

namespace qn {
namespace {

// The Unicode White_Space code points, including NEL, no-break space and the ideographic space,
// not only ASCII blanks.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes leading and trailing Unicode white space from well-formed UTF-8.
std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  // end moves just past each non-white code point, so it finishes after the last one; for " ab\n",
  // begin is 1 and end is 3, giving "ab", and an all-white text gives an empty view.
  for (size_t i = begin; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

SessionSecret load_session_secret() {
  const char* value = std::getenv("QN_SESSION_SECRET");
  if (value && is_valid_utf8(value)) {
    try {
      return SessionSecret{from_hex(trim_white_space(value)), false};
    } catch (const StoreError& e) {
      throw InputError("QN_SESSION_SECRET hex: " + e.inner());
    }
  }
  SessionSecret secret{std::string(32, '\0'), true};
  size_t filled = 0;
  while (filled < secret.bytes.size()) {
    // getrandom may return fewer bytes than asked or fail with EINTR; the loop resumes at filled
    // until all 32 bytes are set.
    ssize_t n = ::getrandom(secret.bytes.data() + filled, secret.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("session-secret RNG failed");
    }
    filled += static_cast<size_t>(n);
  }
  return secret;
}

}  // namespace qn
