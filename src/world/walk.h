// The capture's directory walk.
#pragma once

#include <vector>

#include "world/capture_options.h"

namespace qn {

// Every entry below options.root that the ignore rules keep, in component order: at the first
// name where two paths differ the byte-wise smaller name comes first, and a directory comes
// right before its contents ("a", "a/b", "a.txt"). The root's own entry is not listed.
//
// Symbolic links below the root are listed, never followed; a root that is a symbolic link to a
// directory is entered. Ignored directories are not entered. Whatever the walk cannot reach (a
// missing root, a directory that cannot be listed, an entry that cannot be examined) is left
// out without an error.
std::vector<WalkEntry> walk_tree(const CaptureOptions& options);

}  // namespace qn
