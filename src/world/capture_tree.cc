#include <algorithm>
#include <atomic>
#include <vector>

#include "world/capture.h"
#include "world/descriptor_share.h"
#include "world/walk.h"
#include "world/worker_pool.h"

namespace qn {
namespace {

// The entries of one directory follow each other in the walk's order: a run of them is
// captured by one worker through one descriptor of their directory.
constexpr size_t kRun = 32;

// The directories the workers hold open between their entries come to at most this share of the
// process's limit on open files, as the walk's and the deferred files' each do: however many
// workers run, a low limit does not fail a deep tree.
constexpr size_t kShareOfLimit = 16;

}  // namespace

Digest capture_tree(const CaptureOptions& options, BlobStore& store) {
  // One descriptor for the walk and the capture alike: both see the same directory even if the
  // root's own name is moved meanwhile.
  UniqueFd root = open_walk_root(options.root);
  std::vector<WalkEntry> walked = walk_tree(options, root.get());
  FsTree tree;
  tree.entries.resize(walked.size());
  // The pool starts no further run once one fails; the runs under way stop after their entry.
  std::atomic<bool> failed{false};
  DeferredFiles large(root.get(), walked);
  size_t runs = (walked.size() + kRun - 1) / kRun;
  size_t threads = std::max<size_t>(WorkerPool::instance().size(), 1);
  size_t held = descriptor_share(EntryDirs::kMostHeld * threads, kShareOfLimit) / threads;
  // Each entry writes only its own slot, so the results keep the walk's order.
  WorkerPool::instance().for_each(runs, [&](size_t run) {
    EntryDirs dirs(root.get(), held);
    size_t end = std::min(walked.size(), (run + 1) * kRun);
    for (size_t i = run * kRun; i < end && !failed.load(std::memory_order_relaxed); ++i) {
      try {
        tree.entries[i] = capture_entry(walked[i], dirs, store, &large, i);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  });
  // The workers are idle now, so each large file's compression gets their threads.
  large.store_all(store, [&](size_t i, const StoredBlob& stored) {
    tree.entries[i].size = stored.size;
    tree.entries[i].blob = stored.digest;
  });
  store.flush();
  return write_fs_tree(tree, store);
}

}  // namespace qn
