// The name checks and refusals shared by the restore's directory builder and file writer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/store_error.h"

namespace qn {

// A name for the *at calls; a NUL would silently cut it short (StoreError::io).
std::string c_name(std::string_view name);

// The refusal of an entry whose location passes through the symbolic link at `link_names`.
StoreError through_link(std::string_view entry_path, std::span<const std::string_view> link_names);

// The refusal of a file entry whose name in the staging directory was taken by something the
// restore did not create there.
StoreError name_taken(std::string_view entry_path);

// Why the directory at `names` below the directory open as `staging_fd` could not be opened
// (`err`): the "passes through symbolic link" refusal when a link lies on the way, otherwise
// the io error.
[[noreturn]] void throw_unreachable(int staging_fd, std::string_view entry_path,
                                    std::span<const std::string_view> names, int err);

}  // namespace qn
