// The process-wide pool of worker threads that runs the capture's per-entry work, the checkout's
// file writes and the snapshot's directory syncs beside the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/pool_size.h"

namespace qn {

// Thread safety: for_each may be called from any thread, several calls at once and also from
// inside a running item; each call waits only for its own items.
class WorkerPool {
 public:
  // The pool of this process, started on first use. In a child made by fork() the parent's
  // threads do not exist, so the child abandons the inherited pool and starts its own.
  static WorkerPool& instance();

  // Runs a call's items on at most `threads` threads (0 counts as 1): the calling thread and
  // up to `threads` - 1 workers. Workers start when a call first has work for them, never more
  // than it has shares for; with a size of 1 none ever starts. When the system refuses a
  // thread, the pool goes on with the workers it got.
  explicit WorkerPool(size_t threads);
  // Joins the workers. Must never run in a process that did not construct the pool.
  ~WorkerPool();
  // The pool owns threads that hold pointers into it.
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The most threads a call's items run on, the calling thread included.
  size_t size() const;

  // Runs item(i) for every i in [0, count) and returns when all of them are done. The indices
  // are divided into shares of consecutive indices, each run in order by one thread; the
  // calling thread runs shares too. An item that throws sets a stop flag: no share starts and
  // no item follows in a share once it is set. The exception the failing item could place in
  // the (try-locked) error slot is rethrown here, after every started item has finished.
  void for_each(size_t count, const std::function<void(size_t)>& item);

 private:
  struct Batch;
  struct State;
  friend class PoolRegistry;

  std::unique_ptr<State> state_;
  // Links pools abandoned after fork() so that they stay reachable: they can never be freed.
  WorkerPool* abandoned_next_ = nullptr;
};

}  // namespace qn
