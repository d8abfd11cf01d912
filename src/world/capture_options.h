// What the capture is told: the directory and its ignore patterns; and the walk's view of one
// entry.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

struct CaptureOptions {
  // The directory to capture, used exactly as given.
  std::filesystem::path root;
  // Ignore patterns, in order: each acts through the literal rule, and those with "*", "?" or
  // "[" through the glob rule too (see IgnoreRules).
  std::vector<std::string> ignore;
  // The root of the store the capture writes to, or empty. That directory (the same device and
  // inode, however it is named) is never captured, since its blobs are the images themselves:
  // below `root` it is left out with everything below it, as an ignored directory is, and when
  // `root` is that directory or lies inside it nothing is captured.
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
