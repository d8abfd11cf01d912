// One environment-name pattern on ICU's regular expressions: Unicode-aware classes and word
// boundaries, unanchored search, and a bounded cost for every search.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qn {

// Not thread-safe: the matcher keeps the state of the last search.
class ScrubPattern {
 public:
  // The compiled pattern, or the engine's error text (its error name and, where it knows it,
  // the line and offset). Unknown backslash escapes are errors, never taken as the letter.
  static std::variant<ScrubPattern, std::string> compile(std::string_view pattern);

  // True when a match starts anywhere in `name` ("^" and "$" keep their meaning), and also when
  // the search runs out of its step or stack budget: an undecided name counts as secret.
  bool found_in(std::string_view name);

 private:
  ScrubPattern(std::unique_ptr<icu::RegexPattern> pattern,
               std::unique_ptr<icu::RegexMatcher> matcher);

  std::unique_ptr<icu::RegexPattern> pattern_;
  std::unique_ptr<icu::RegexMatcher> matcher_;  // of pattern_; reset onto text_ for each search
  icu::UnicodeString text_;
};

}  // namespace qn
