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
  // The root of the store the capture writes to, or empty. Its data, blobs/ and images/ (the
  // same device and inode, however they are named), is never captured, since those blobs are
  // the images themselves: found below `root` it is left out with everything below it, as an
  // ignored directory is, and when `root` lies inside it nothing is captured. The store's
  // directory below `root` is left out whole; a `root` that is that directory is captured but
  // for the data.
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
