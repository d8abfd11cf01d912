// The on-disk check of the links a restore created.
#pragma once

#include <string>
#include <vector>

namespace qn {

struct CreatedLink {
  // The link's names below the staging directory.
  std::vector<std::string> names;
  std::string target;
};

// Follows each link's target one component at a time inside the directory open as
// `staging_fd`, through the links found there, and throws StoreError::integrity
// "symlink target <t> escapes restore root — refusing" when one climbs above it. Chained links
// can escape where each target alone stays inside ("d/x" -> "..", then "e" -> "d/x/../..").
// A lookup that fails for another reason than a missing name throws StoreError::io.
void check_links_stay_inside(int staging_fd, const std::vector<CreatedLink>& links);

}  // namespace qn
