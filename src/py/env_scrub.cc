#include "py/env_scrub.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <variant>

#include "core/hex.h"
#include "core/json/writer.h"
#include "core/store_error.h"
#include "core/text.h"
#include "py/errors.h"

namespace qn::py {
namespace {

// The secret-looking words as whole "_"-separated segments, in any letter case:
// "(?i)(?:^|_)(token|secret|password|passwd|pwd|api_?key|apikey|auth|bearer)(?:_|$)" as a
// simple-case-folding engine reads it. Spelled out for ICU, whose (?i) folds literal strings
// fully (it would take "ß" for "ss") and whose "$" also matches before a final line
// terminator: each letter is the class of the code points that fold to it (the Kelvin sign
// folds to k, the long s to s), and the end is "\z".
constexpr std::string_view kBuiltinPattern =
    "(?:^|_)(?:"
    "[Tt][Oo][Kk\\x{212A}][Ee][Nn]"
    "|[Ss\\x{17F}][Ee][Cc][Rr][Ee][Tt]"
    "|[Pp][Aa][Ss\\x{17F}][Ss\\x{17F}][Ww][Oo][Rr][Dd]"
    "|[Pp][Aa][Ss\\x{17F}][Ss\\x{17F}][Ww][Dd]"
    "|[Pp][Ww][Dd]"
    "|[Aa][Pp][Ii]_?[Kk\\x{212A}][Ee][Yy]"
    "|[Aa][Pp][Ii][Kk\\x{212A}][Ee][Yy]"
    "|[Aa][Uu][Tt][Hh]"
    "|[Bb][Ee][Aa][Rr][Ee][Rr]"
    ")(?:_|\\z)";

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
  for (size_t i = begin; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

ScrubPatterns compile_scrub_patterns(bool use_default, const std::vector<std::string>* extra) {
  ScrubPatterns patterns;
  if (use_default) {
    auto compiled = ScrubPattern::compile(kBuiltinPattern);
    if (auto* error = std::get_if<std::string>(&compiled)) {
      throw std::logic_error("built-in scrub pattern: " + *error);
    }
    patterns.push_back(std::get<ScrubPattern>(std::move(compiled)));
  }
  if (extra) {
    for (const std::string& p : *extra) {
      auto compiled = ScrubPattern::compile(p);
      if (auto* error = std::get_if<std::string>(&compiled)) {
        raise(PyExc_ValueError, "scrub_env regex " + p + ": " + *error);
      }
      patterns.push_back(std::get<ScrubPattern>(std::move(compiled)));
    }
  }
  return patterns;
}

bool is_secret_name(ScrubPatterns& patterns, std::string_view name) {
  for (ScrubPattern& p : patterns) {
    if (p.found_in(name)) return true;
  }
  return false;
}

std::string env_document(std::string_view cwd, const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t size = cwd.size() + 48;
  for (const auto& [k, v] : vars) size += k.size() + v.size() + 6;
  out.reserve(size);
  json::Writer w(out);
  w.begin_object();
  w.key("cwd").string(cwd);
  w.key("kind").string("env.v1");
  w.key("vars").begin_object();
  for (const auto& [k, v] : vars) w.key(k).string(v);
  w.end_object();
  w.end_object();
  return out;
}

SessionSecret load_session_secret() {
  const char* value = std::getenv("QN_SESSION_SECRET");
  if (value && is_valid_utf8(value)) {
    try {
      return SessionSecret{from_hex(trim_white_space(value)), false};
    } catch (const StoreError& e) {
      raise(PyExc_ValueError, "QN_SESSION_SECRET hex: " + e.inner());
    }
  }
  SessionSecret secret{std::string(32, '\0'), true};
  size_t filled = 0;
  while (filled < secret.bytes.size()) {
    ssize_t n = ::getrandom(secret.bytes.data() + filled, secret.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise(PyExc_RuntimeError, "session-secret RNG failed");
    }
    filled += static_cast<size_t>(n);
  }
  return secret;
}

}  // namespace qn::py
