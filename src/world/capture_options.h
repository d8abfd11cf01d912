// What the capture is told: the directory, its ignore patterns and their compiled globs; and the
// walk's view of one entry.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

struct CaptureOptions {
  // The directory to capture, used exactly as given.
  std::filesystem::path root;
  // Ignore patterns, in order; each acts through the literal rule.
  std::vector<std::string> ignore;
  // The glob patterns among `ignore`, compiled by compile_ignore_globs, in order.
  std::vector<GlobMatcher> globs;
  // The root of the store the capture writes to, or empty. When that directory (the same device
  // and inode, however it is named) lies below `root`, it is left out with everything below it,
  // as an ignored directory is: its blobs are the images themselves.
  std::filesystem::path store_root;
};

// One entry found by the walk.
struct WalkEntry {
  // The root joined with the names below it, as bytes.
  std::string path;
  // The names below the root joined by "/", as the filesystem gives their bytes; empty for the
  // root itself.
  std::string rel;
  // The file-type bits (S_IFMT) of lstat.
  mode_t type = 0;
};

}  // namespace qn
