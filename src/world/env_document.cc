#include "world/env_document.h"

#include <stdexcept>
#include <variant>

#include "core/input_error.h"
#include "core/json/writer.h"

namespace qn {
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
        throw InputError("scrub_env regex " + p + ": " + *error);
      }
      patterns.push_back(std::get<ScrubPattern>(std::move(compiled)));
    }
  }
  return patterns;
}

bool is_secret_name(ScrubPatterns& patterns, ScrubBudget& budget, std::string_view name) {
  for (ScrubPattern& p : patterns) {
    if (p.found_in(name, budget)) return true;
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

}  // namespace qn
