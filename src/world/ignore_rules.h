// Which walk entries the capture leaves out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "world/capture_options.h"

namespace qn {

// The matchers of the patterns that contain "*", "?" or "[", in pattern order.
std::vector<GlobMatcher> compile_ignore_globs(const std::vector<std::string>& patterns);

// The ignore patterns split once, for deciding many entries. Thread safety: immutable.
class IgnoreRules {
 public:
  explicit IgnoreRules(const CaptureOptions& options);
  // True when the entry at `rel` (as in WalkEntry) is to be left out: a pattern's "/"-separated
  // pieces occur as a run of adjacent names of its path (names that are not UTF-8 do not
  // count), or a glob matches its whole relative path or its last name. The root ("") itself
  // is never ignored.
  bool ignored(std::string_view rel) const;

 private:
  std::vector<std::vector<std::string>> literal_pieces_;
  const std::vector<GlobMatcher>& globs_;
};

}  // namespace qn
