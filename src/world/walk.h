// The capture's directory walk.
#pragma once

#include <filesystem>
#include <vector>

#include "core/unique_fd.h"
#include "world/capture_options.h"

namespace qn {

// The directory to walk, opened for listing; a symbolic link at `root` itself is followed. The
// descriptor is invalid when `root` is no directory that can be opened (or holds a NUL); a
// process out of descriptors throws StoreError::Io instead.
UniqueFd open_walk_root(const std::filesystem::path& root);

// Every entry below the directory open as `root_fd` (options.root as opened by open_walk_root)
// that the ignore rules keep, in component order: at the first name where two paths differ the
// byte-wise smaller name comes first, and a directory comes right before its contents ("a",
// "a/b", "a.txt"). The root's own entry is not listed.
//
// Every directory below the root is opened beneath `root_fd` without following a link, so
// symbolic links are listed, never followed, even when a directory is swapped for one while the
// walk runs. Ignored directories are not entered. The store's data (blobs/ and images/ of
// options.store_root) is left out wherever it lies, and so is the store's directory below the
// root: neither is listed, and a root inside the data gives no entries at all (see StoreDir).
// Whatever the walk cannot reach (an invalid `root_fd`, a directory that cannot be listed, an
// entry that cannot be examined) is left out without an error, but a directory that cannot be
// opened for want of descriptors throws StoreError::Io. Any depth is walked on a small thread
// stack, with a bounded number of descriptors open (a small share of the process's limit); a
// directory is looked up from the deepest one held open, in pieces shorter than PATH_MAX, so
// that no depth keeps it from being listed.
std::vector<WalkEntry> walk_tree(const CaptureOptions& options, int root_fd);

}  // namespace qn
