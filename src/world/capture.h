// World capture: a directory turned into a stored filesystem tree document.
#pragma once

#include "core/blob_store.h"
#include "core/digest.h"
#include "world/capture_options.h"
#include "world/fs_tree.h"

namespace qn {

// One walk entry as a tree entry: its path text (lossy UTF-8, "\" turned into "/"), mode text,
// and per kind its size, blob (stored through `store`) and link target. The entry is examined,
// read and its link read below `root_fd` (the walk's root) without following any symbolic
// link on the way: an entry whose path now passes through a link has vanished. Regular files
// are read only while they are still regular files; FIFOs, sockets and device nodes are
// recorded as empty files without being opened.
// Throws StoreError: io "IO error for operation on <path>: ..." when the entry vanished or
// changed its type since the walk, io with the OS error when it cannot be read, or put's error.
FsTreeEntry capture_entry(const WalkEntry& entry, int root_fd, BlobStore& store);

// Walks options.root (a link at the root itself is followed, none below it), captures every kept
// entry on the process-wide worker pool and stores the tree (entries in component order) with
// write_fs_tree. Returns its digest once all work is done. When an entry fails no tree is stored and one entry's error is thrown; the blobs stored
// before stay in the store.
Digest capture_tree(const CaptureOptions& options, BlobStore& store);

}  // namespace qn
