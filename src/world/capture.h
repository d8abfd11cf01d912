// World capture: a directory turned into a stored filesystem tree document.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/unique_fd.h"
#include "world/capture_options.h"
#include "world/deferred_files.h"
#include "world/device_kinds.h"
#include "world/fs_tree.h"

namespace qn {

// The directories of the entries being captured, opened below the walk's root without following
// any symbolic link. The last one and some of its ancestors stay open, so that the entries after
// it, in the walk's order, mostly need one lookup of one name or none.
// Thread safety: one thread at a time.
class EntryDirs {
 public:
  static constexpr size_t kMostHeld = 8;

  // `root_fd` is the walk's root; it must outlive this object. At most `most_held` directories
  // (at least one) are held open at once.
  explicit EntryDirs(int root_fd, size_t most_held = kMostHeld)
      : root_fd_(root_fd), most_held_(std::max<size_t>(most_held, 1)) {}

  // A descriptor of the directory `rel` below the root (the root itself for ""), valid until
  // the next call; -1 with errno set when it cannot be opened: ELOOP for a link on the way,
  // ENAMETOOLONG for a `rel` of PATH_MAX bytes or more, as one lookup from the root gives.
  int open(std::string_view rel);

 private:
  int root_fd_;
  size_t most_held_;
  // The directory open last, and the ends in `rel_` of the directories held open on the way to
  // it, the last one included, with their descriptors.
  std::string rel_;
  std::vector<size_t> ends_;
  std::vector<UniqueFd> fds_;
};

// One walk entry as a tree entry: its path text (lossy UTF-8, "\" turned into "/"), mode text,
// and per kind its size, blob (stored through `store`) and link target. The entry is examined,
// read and its link read in its directory from `dirs`, reached without following any symbolic
// link: an entry whose path now passes through a link has vanished. Regular files are read
// only while they are still regular files; FIFOs, sockets and device nodes are recorded as
// empty files without being opened.
// A file on a device that `devices` finds holds files whose size is not their length is read to
// its end.
// Throws StoreError: io "IO error for operation on <path>: ..." when the entry vanished or
// changed its type since the walk, or a file's reads failed or never settled; io with the OS
// error when it cannot be opened, or put's error.
// With `deferred`, a large new file is left there for entry `index` (see store_regular_file).
FsTreeEntry capture_entry(const WalkEntry& entry, EntryDirs& dirs, DeviceKinds& devices,
                          BlobStore& store, DeferredFiles* deferred = nullptr, size_t index = 0);

// Walks options.root (a link at the root itself is followed, none below it), captures every kept
// entry on the process-wide worker pool and stores the tree (entries in component order) with
// write_fs_tree, after store.flush(): the tree never becomes durable before its blobs. Large
// new files are compressed after the other entries, with the threads the workers used.
// Returns its digest once all work is done. When an entry fails no tree is stored and one
// entry's error is thrown; the blobs stored before stay in the store.
Digest capture_tree(const CaptureOptions& options, BlobStore& store);

}  // namespace qn
