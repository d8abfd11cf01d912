// Entry paths and link targets as lists of names, shared by the restore's checks and the walk.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qn {

// The components of a POSIX path text, empty ones and "." dropped; ".." is kept.
std::vector<std::string_view> path_names(std::string_view p);

// The names of an entry path, refusing (StoreError::integrity) an absolute path and one with a
// ".." component.
std::vector<std::string_view> entry_names(std::string_view p);

// Refuses a link target that lexically climbs above the tree from a link `depth` directories
// below its top (StoreError::integrity "symlink target <t> escapes restore root — refusing").
void check_symlink_target(size_t depth, std::string_view target);

// The refusal text for a link target that climbs above the tree.
[[noreturn]] void throw_target_escapes(std::string_view target);

}  // namespace qn
