#include "world/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qn {
namespace {

// Enough shares per thread that one share of large files does not leave the others idle.
constexpr size_t kSharesPerThread = 16;

// Held while a pool starts workers until they all wait in their loop, and taken by fork(): a
// thread still starting up may be inside the allocator, and a fork() at that moment could hand
// the child a locked allocator (glibc's malloc guards against that, a sanitizer's may not).
std::mutex& start_mutex() {
  static std::mutex m;
  static const bool registered = [] {
    ::pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
    return true;
  }();
  (void)registered;
  return m;
}

}  // namespace

// One for_each call, on the calling thread's stack. A worker that picks it up is counted in
// `workers_inside`; the call returns only when every share is done and no worker is inside, so
// that afterwards no worker touches the batch, and the workers never allocate or free on its
// behalf (a worker inside the allocator when another thread forks could leave the child's
// allocator locked).
struct WorkerPool::Batch {
  Batch(const std::function<void(size_t)>& fn, size_t n, size_t per_share)
      : item(fn), count(n), share_size(per_share), shares(n / per_share + (n % per_share != 0)) {}

  bool has_unclaimed_share() const { return next_share.load(std::memory_order_relaxed) < shares; }

  // Claims and runs the next share; false once every share has been claimed. Never throws.
  bool run_next_share() {
    size_t share = next_share.fetch_add(1, std::memory_order_relaxed);
    if (share >= shares) return false;
    if (!stop.load(std::memory_order_acquire)) {
      size_t end = std::min(count, (share + 1) * share_size);
      for (size_t i = share * share_size; i < end; ++i) {
        try {
          item(i);
        } catch (...) {
          record_failure();
        }
        if (stop.load(std::memory_order_acquire)) break;
      }
    }
    std::lock_guard lock(done_mutex);
    if (++done_shares == shares) done_cv.notify_all();
    return true;
  }

  // Called inside a catch block. A failing item never waits: when another one is storing its
  // error, or one is stored already, this error is dropped.
  void record_failure() {
    std::unique_lock lock(error_mutex, std::try_to_lock);
    if (lock.owns_lock() && !error) error = std::current_exception();
    stop.store(true, std::memory_order_release);
  }

  // A worker's last touch of the batch.
  void leave() {
    std::lock_guard lock(done_mutex);
    if (--workers_inside == 0) done_cv.notify_all();
  }

  void wait_until_done() {
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [this] { return done_shares == shares; });
  }

  // Only once no worker can enter any more.
  void wait_until_left() {
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [this] { return workers_inside == 0; });
  }

  const std::function<void(size_t)>& item;
  const size_t count;
  const size_t share_size;
  const size_t shares;
  std::atomic<size_t> next_share{0};
  // Only ever set.
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  size_t done_shares = 0;
  size_t workers_inside = 0;  // entered under the pool's mutex too
};

struct WorkerPool::State {
  explicit State(size_t workers) : most_workers(workers) {}

  // Under `mutex`: a batch with a share left to claim, entered; or null.
  Batch* enter_open_batch() {
    for (Batch* batch : batches) {
      if (batch->has_unclaimed_share()) {
        std::lock_guard lock(batch->done_mutex);
        ++batch->workers_inside;
        return batch;
      }
    }
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mutex);
    ++arrived;
    arrived_cv.notify_all();
    for (;;) {
      Batch* batch = enter_open_batch();
      if (batch == nullptr) {
        if (shutting_down) return;
        work_cv.wait(lock);
        continue;
      }
      lock.unlock();
      while (batch->run_next_share()) {
      }
      batch->leave();
      lock.lock();
    }
  }

  // Starts workers until `wanted` run (never more than the pool's size allows). Workers stay
  // once started, so a pool holds only as many as its largest call could use.
  void grow_to(size_t wanted) {
    if (running.load(std::memory_order_acquire) >= wanted) return;
    std::lock_guard start(start_mutex());
    wanted = std::min(wanted, most_workers.load(std::memory_order_relaxed));
    while (threads.size() < wanted) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        // Out of threads or memory: the pool goes on with the workers it has.
        most_workers.store(threads.size(), std::memory_order_relaxed);
        break;
      }
    }
    // A worker counts only once it waits in its loop (see start_mutex).
    std::unique_lock lock(mutex);
    arrived_cv.wait(lock, [this] { return arrived == threads.size(); });
    running.store(threads.size(), std::memory_order_release);
  }

  std::mutex mutex;
  std::condition_variable work_cv;
  // The calls in progress, oldest first; added and removed by their callers only.
  std::vector<Batch*> batches;
  bool shutting_down = false;
  // Changed under start_mutex() only.
  std::vector<std::thread> threads;
  // Workers that have reached their loop.
  size_t arrived = 0;
  std::condition_variable arrived_cv;
  // The workers started and arrived; read without a lock to spare a call that needs no more.
  std::atomic<size_t> running{0};
  // Lowered only when the system refuses a thread.
  std::atomic<size_t> most_workers;
};

WorkerPool::WorkerPool(size_t threads)
    : state_(std::make_unique<State>(std::max<size_t>(threads, 1) - 1)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->shutting_down = true;
  }
  state_->work_cv.notify_all();
  for (std::thread& t : state_->threads) t.join();
}

size_t WorkerPool::size() const { return state_->most_workers.load(std::memory_order_relaxed) + 1; }

void WorkerPool::for_each(size_t count, const std::function<void(size_t)>& item) {
  if (count == 0) return;
  size_t threads = size();
  size_t target_shares = threads * kSharesPerThread;
  Batch batch(item, count, count / target_shares + (count % target_shares != 0));
  // The caller runs shares too: a batch of one share, or a pool of size 1, involves no other
  // thread at all, and a call from inside an item never waits for work no thread is free to do.
  size_t helpers = std::min(batch.shares, threads) - 1;
  if (helpers > 0) {
    state_->grow_to(helpers);
    {
      std::lock_guard lock(state_->mutex);
      state_->batches.push_back(&batch);
    }
    state_->work_cv.notify_all();
  }
  while (batch.run_next_share()) {
  }
  batch.wait_until_done();
  if (helpers > 0) {
    // Workers enter under the pool's mutex: once the batch is off the list none can.
    {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->batches, &batch);
    }
    batch.wait_until_left();
  }
  if (batch.error) std::rethrow_exception(batch.error);
  // The stop flag is set only by a failing item; should every failing item have found the
  // error slot's try-lock taken without anyone storing (a spurious try-lock failure), the call
  // must still fail rather than hand back results with holes in them.
  if (batch.stop.load(std::memory_order_acquire)) {
    throw std::runtime_error("a worker item failed without reporting its error");
  }
}

// Owns the process-wide pool and replaces it in a forked child.
class PoolRegistry {
 public:
  static WorkerPool& pool() {
    static std::once_flag registered;
    // fork() waits while the slot is being changed, so a child never inherits a locked slot.
    std::call_once(registered, [] {
      slot();
      pthread_atfork([] { slot().mutex.lock(); }, [] { slot().mutex.unlock(); },
                     [] { slot().mutex.unlock(); });
    });
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    pid_t pid = ::getpid();
    if (!s.pool || s.owner != pid) {
      if (s.pool) abandon(s);
      s.pool = std::make_unique<WorkerPool>(configured_pool_size());
      s.owner = pid;
    }
    return *s.pool;
  }

 private:
  struct Slot {
    ~Slot() {
      if (pool && owner != ::getpid()) abandon(*this);
    }
    std::mutex mutex;
    std::unique_ptr<WorkerPool> pool;
    pid_t owner = 0;
  };

  static Slot& slot() {
    static Slot s;
    return s;
  }

  // A pool inherited through fork() has no threads in this process: joining them would wait
  // forever and destroying their std::thread objects would terminate the process, and its
  // mutexes may have been copied while locked. So it is deliberately leaked, never touched
  // again; the chain keeps it reachable for leak checkers.
  static void abandon(Slot& s) {
    WorkerPool* old = s.pool.release();
    old->abandoned_next_ = abandoned_;
    abandoned_ = old;
  }

  static inline WorkerPool* abandoned_ = nullptr;
};

WorkerPool& WorkerPool::instance() { return PoolRegistry::pool(); }

}  // namespace qn
