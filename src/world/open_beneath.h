// Opening below a directory descriptor without following a symbolic link on the way, so that a
// directory swapped for a link while we work cannot lead outside.
#pragma once

#include <span>
#include <string_view>

#include "core/unique_fd.h"

namespace qn {

// Opens `rel` (names joined by "/": no leading "/", no "." or ".." names) below the directory
// open as `dir_fd`, following no symbolic link, the last name included: a link on the way fails
// with ELOOP. With O_PATH | O_NOFOLLOW in `flags` a link as the last name is opened itself.
// O_CLOEXEC is always added. A `rel` of PATH_MAX bytes or more fails with ENAMETOOLONG, one
// holding a NUL with EINVAL.
// Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): one system call whatever the depth. Where
// the kernel lacks it (ENOSYS), walks openat(O_NOFOLLOW) one name at a time, with the same
// results. On failure the descriptor is invalid and errno tells why.
UniqueFd open_beneath(int dir_fd, std::string_view rel, int flags);

// As open_beneath, for a path given as its names and of any length: it is looked up in pieces
// shorter than PATH_MAX. No names opens `dir_fd` itself anew. A name holding a NUL fails with
// EINVAL.
UniqueFd open_names_beneath(int dir_fd, std::span<const std::string_view> names, int flags);

}  // namespace qn
