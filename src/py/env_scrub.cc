#include "py/env_scrub.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/hex.h"
#include "core/json/writer.h"
#include "core/store_error.h"
#include "core/text.h"
#include "py/errors.h"

namespace qn::py {
namespace {

constexpr std::string_view kBuiltinPattern =
    "(?i)(?:^|_)(token|secret|password|passwd|pwd|api_?key|apikey|auth|bearer)(?:_|$)";

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  // The system writes no log of its own: compile errors are reported to the caller only.
  options.set_log_errors(false);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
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
    patterns.push_back(compile(kBuiltinPattern));
    if (!patterns.back()->ok()) throw std::logic_error("built-in scrub pattern does not compile");
  }
  if (extra) {
    for (const std::string& p : *extra) {
      patterns.push_back(compile(p));
      if (!patterns.back()->ok()) {
        raise(PyExc_ValueError, "scrub_env regex " + p + ": " + patterns.back()->error());
      }
    }
  }
  return patterns;
}

bool is_secret_name(const ScrubPatterns& patterns, std::string_view name) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re)) return true;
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
