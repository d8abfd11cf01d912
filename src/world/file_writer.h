// Writing the contents of a tree's "file" entries, one at a time or on the worker pool.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "core/blob_store.h"
#include "world/fs_tree.h"

namespace qn {

// Streams the blob of `entry` (a "file" entry whose blob is set; `names` are its path's names)
// into the file `names.back()` of the directory that `open_parent` returns, then sets its mode.
// The file is always created anew, never opened where it stands, so that a hard link or FIFO
// another process put at its name cannot be written or block: a name already taken is refused
// (a symbolic link as passing through it, a directory as "Is a directory", anything else as
// taken). When `named_before`, an earlier entry of the tree made a file at this place: that
// name is removed first, and the new file is still created anew. The file is made when the
// blob's first bytes arrive (or, for an empty blob, once it is read), so a blob that cannot be
// found fails before anything is made or `open_parent` is called; a file made for a blob that
// then fails its digest is removed again. An empty `names` (the top of the tree) fails as "Is a
// directory" at that point.
void write_file(BlobStore& store, const FsTreeEntry& entry, std::span<const std::string_view> names,
                const std::function<int()>& open_parent, bool named_before = false);

// Runs write_file for the entries of `tree` at `jobs` (ascending indices of "file" entries that
// have a blob, whose parent directories are made below the directory open as `staging_fd`, and
// no two of which share a location or lie below one another) on the process's worker pool,
// largest files first. Each reaches its directory from `staging_fd` one name at a time without
// following a link and creates no directory. When entries fail, the error of the one the tree
// lists first is thrown, after every started file is done, as a write in list order would have
// failed; files of later entries may be left written.
// `store` must allow reads from several threads at once.
void write_files_on_pool(BlobStore& store, int staging_fd, const FsTree& tree,
                         std::span<const size_t> jobs);

}  // namespace qn
