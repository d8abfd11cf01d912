// One environment-name pattern on ICU's regular expressions: Unicode-aware classes and word
// boundaries, unanchored search, and a bounded cost for every search and for all of them.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qn {

// The work that every search of one scrubbing may do together, in the engine's ticks of ten
// thousand backtracking steps: a count, not a clock, so the same names and patterns are decided
// alike on every machine. Without it a cost kept under each search's own limit would multiply by
// the number of names and patterns. The engine starts each search's count afresh, so the part
// of a tick that a search ends in goes uncharged: under a tick per name and pattern.
class ScrubBudget {
 public:
  explicit ScrubBudget(int64_t ticks) : left_(ticks) {}

  // True once a search has run out of the budget; every name after it is undecided.
  bool spent() const { return left_ <= 0; }

 private:
  friend class ScrubPattern;
  int64_t left_;
};

// Not thread-safe: the matcher keeps the state of the last search.
class ScrubPattern {
 public:
  // The compiled pattern, or the engine's error text (its error name and, where it knows it,
  // the line and offset). Unknown backslash escapes are errors, never taken as the letter.
  static std::variant<ScrubPattern, std::string> compile(std::string_view pattern);

  // True when a match starts anywhere in `name` ("^" and "$" keep their meaning), and also when
  // the search runs out of its own step or stack limit or of `budget` (or finds it spent): an
  // undecided name counts as secret. The search's ticks are taken from `budget`.
  bool found_in(std::string_view name, ScrubBudget& budget);

 private:
  ScrubPattern(std::unique_ptr<icu::RegexPattern> pattern,
               std::unique_ptr<icu::RegexMatcher> matcher);

  std::unique_ptr<icu::RegexPattern> pattern_;
  std::unique_ptr<icu::RegexMatcher> matcher_;  // of pattern_; reset onto text_ for each search
  icu::UnicodeString text_;
};

}  // namespace qn
