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
// captured by one thread through one descriptor of their directory.
constexpr size_t kRun = 32;

// What one capture thread holds open at once besides the directories its EntryDirs keeps: a
// directory being looked up, the file being read, the blob file being written and the copy of a
// file that changed while it was stored.
constexpr size_t kOpenPerThread = 4;

// The capture's threads together keep at most this share of the process's limit on open files
// (the walk is done by then, the deferred files keep a sixteenth, the rest is the caller's): a
// low limit runs fewer threads, holding fewer directories each, rather than fail a tree at random
// when all of them happen to hold their most at once.
constexpr size_t kShareOfLimit = 2;

struct ThreadPlan {
  size_t threads;
  size_t held;  // directories each thread's EntryDirs keeps
};

ThreadPlan plan_threads(size_t pool_size) {
  size_t budget =
      descriptor_share(pool_size * (EntryDirs::kMostHeld + kOpenPerThread), kShareOfLimit);
  size_t threads = std::clamp<size_t>(budget / (1 + kOpenPerThread), 1, pool_size);
  size_t each = budget / threads;
  size_t held = each > kOpenPerThread ? each - kOpenPerThread : 1;
  return ThreadPlan{threads, std::min(held, EntryDirs::kMostHeld)};
}

}  // namespace

Digest capture_tree(const CaptureOptions& options, BlobStore& store) {
  // One descriptor for the walk and the capture alike: both see the same directory even if the
  // root's own name is moved meanwhile.
  UniqueFd root = open_walk_root(options.root);
  std::vector<WalkEntry> walked = walk_tree(options, root.get());
  FsTree tree;
  tree.entries.resize(walked.size());
  // No thread starts a further run once one fails; the runs under way stop after their entry.
  std::atomic<bool> failed{false};
  DeferredFiles large(root.get(), walked);
  size_t runs = (walked.size() + kRun - 1) / kRun;
  WorkerPool& pool = WorkerPool::instance();
  ThreadPlan plan = plan_threads(pool.size());
  std::atomic<size_t> next_run{0};
  // One item per thread, each taking the next run as it finishes one. Each entry writes only its
  // own slot, so the results keep the walk's order.
  pool.for_each(std::min(plan.threads, runs), [&](size_t) {
    EntryDirs dirs(root.get(), plan.held);
    DeviceKinds devices;
    for (size_t run; !failed.load(std::memory_order_relaxed) &&
                     (run = next_run.fetch_add(1, std::memory_order_relaxed)) < runs;) {
      size_t end = std::min(walked.size(), (run + 1) * kRun);
      for (size_t i = run * kRun; i < end && !failed.load(std::memory_order_relaxed); ++i) {
        try {
          tree.entries[i] = capture_entry(walked[i], dirs, devices, store, &large, i);
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
          throw;
        }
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
