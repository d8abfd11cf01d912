#include "world/ignore_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstddef>

#include "core/text.h"

namespace qn {
namespace {

// The non-empty pieces of `text` between `sep` characters.
std::vector<std::string_view> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_glob(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

bool GlobMatcher::matches(std::string_view text) const {
  // "*" followed by plain characters ("*.pyc") needs no matcher: with flags 0 it is a suffix
  // test, also on multibyte text, since an ASCII byte never occurs inside a UTF-8 sequence.
  if (pattern.size() > 1 && pattern.front() == '*' &&
      pattern.find_first_of("*?[\\", 1) == std::string::npos &&
      std::all_of(pattern.begin(), pattern.end(), [](char c) { return (c & 0x80) == 0; })) {
    return text.ends_with(std::string_view(pattern).substr(1));
  }
  // A pattern fnmatch cannot use reports an error, which counts as no match.
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

std::vector<GlobMatcher> compile_ignore_globs(const std::vector<std::string>& patterns) {
  std::vector<GlobMatcher> globs;
  for (const std::string& pattern : patterns) {
    if (is_glob(pattern)) globs.push_back(GlobMatcher{pattern});
  }
  return globs;
}

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns)
    : globs_(compile_ignore_globs(patterns)) {
  for (const std::string& pattern : patterns) {
    std::vector<std::string> pieces;
    for (std::string_view piece : split_nonempty(pattern, '/')) pieces.emplace_back(piece);
    // A pattern of slashes only, or an empty one, matches nothing.
    if (!pieces.empty()) literal_pieces_.push_back(std::move(pieces));
  }
}

bool IgnoreRules::is_ignored(std::string_view rel) const {
  if (rel.empty()) return false;
  std::vector<std::string_view> names = split_nonempty(rel, '/');
  std::erase_if(names, [](std::string_view n) { return !is_valid_utf8(n); });
  for (const std::vector<std::string>& pieces : literal_pieces_) {
    if (pieces.size() > names.size()) continue;
    for (size_t start = 0; start + pieces.size() <= names.size(); ++start) {
      if (std::equal(pieces.begin(), pieces.end(), names.begin() + static_cast<ptrdiff_t>(start))) {
        return true;
      }
    }
  }
  size_t slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (const GlobMatcher& glob : globs_) {
    if (glob.matches(rel) || (last.size() != rel.size() && glob.matches(last))) return true;
  }
  return false;
}

}  // namespace qn
