// The process-wide pool of worker threads that runs the capture's per-entry work.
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

  // Starts `workers` threads; when the system refuses some, the pool runs with those it got
  // (with none, the calling thread runs every item itself).
  explicit WorkerPool(size_t workers);
  // Joins the workers. Must never run in a process that did not construct the pool.
  ~WorkerPool();
  // The pool owns threads that hold pointers into it.
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The number of worker threads actually running.
  size_t size() const;

  // Runs item(i) for every i in [0, count) and returns when all of them are done. The indices
  // are divided into shares of consecutive indices, each run in order by one thread. An item
  // that throws sets a stop flag: no share starts and no item follows in a share once it is
  // set. The exception the failing item could place in the (try-locked) error slot is rethrown
  // here, after every started item has finished.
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
