// The on-disk check of the links a restore created.
#pragma once

#include <string_view>
#include <vector>

namespace qn {

struct CreatedLink {
  // The link's entry path and target text: views into the tree being restored.
  std::string_view path;
  std::string_view target;
};

// Follows each link's target one name at a time inside the directory open as `staging_fd`,
// through the links found there, and throws StoreError::integrity "symlink target <t> escapes
// restore root — refusing" when one climbs above it. Chained links can escape where each
// target alone stays inside ("d/x" -> "..", then "e" -> "d/x/../.."). Once a name is missing
// (or is no directory) the rest is judged by its text, as the lexical check does; a chain that
// comes back to a link it is still following never ends on disk, and leads nowhere.
// Where each link met leads is remembered, so every link on disk is followed once however many
// links pass through it: the cost grows with the tree's size, never with the product of chain
// lengths. A lookup that fails for another reason than a missing name throws StoreError::io.
void check_links_stay_inside(int staging_fd, const std::vector<CreatedLink>& links);

}  // namespace qn
