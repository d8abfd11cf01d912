#include <vector>

#include "world/capture.h"
#include "world/walk.h"
#include "world/worker_pool.h"

namespace qn {

Digest capture_tree(const CaptureOptions& options, BlobStore& store) {
  // One descriptor for the walk and the capture alike: both see the same directory even if the
  // root's own name is moved meanwhile.
  UniqueFd root = open_walk_root(options.root);
  std::vector<WalkEntry> walked = walk_tree(options, root.get());
  FsTree tree;
  tree.entries.resize(walked.size());
  // Each item writes only its own slot, so the results keep the walk's order.
  WorkerPool::instance().for_each(walked.size(), [&](size_t i) {
    tree.entries[i] = capture_entry(walked[i], root.get(), store);
  });
  return write_fs_tree(tree, store);
}

}  // namespace qn
