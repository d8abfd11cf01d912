// Which walk entries the capture leaves out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn {

// A glob pattern matched against a whole text with fnmatch(3) and flags 0: "*" and "?" match
// "/" too, "[...]" is a class, a backslash quotes the next character, case-sensitive.
struct GlobMatcher {
  std::string pattern;
  bool matches(std::string_view text) const;
};

// The glob matchers of the patterns that contain "*", "?" or "[", in pattern order; a "{" does
// not make a pattern a glob.
std::vector<GlobMatcher> compile_ignore_globs(const std::vector<std::string>& patterns);

// The ignore patterns split and compiled once, for deciding many entries. Thread safety:
// immutable.
class IgnoreRules {
 public:
  // Every pattern acts through the literal rule; those containing "*", "?" or "[" also act as
  // globs.
  explicit IgnoreRules(const std::vector<std::string>& patterns);
  // True when the entry at `rel` (as in WalkEntry) is to be left out: a pattern's "/"-separated
  // pieces occur as a run of adjacent names of its path (names that are not UTF-8 do not
  // count), or a glob matches its whole relative path or its last name. The root ("") itself
  // is never ignored.
  bool is_ignored(std::string_view rel) const;

 private:
  std::vector<std::vector<std::string>> literal_pieces_;
  std::vector<GlobMatcher> globs_;
};

}  // namespace qn
