#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "world/worker_pool.h"

namespace qn {
namespace {

class WorkerPoolSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(WorkerPoolSizes, RunsEveryIndexExactlyOnce) {
  WorkerPool pool(GetParam());
  for (size_t count : {0u, 1u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(count);
    pool.for_each(count, [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << "count " << count;
  }
}

TEST_P(WorkerPoolSizes, RethrowsTheFailureAndStartsNothingAfterIt) {
  WorkerPool pool(GetParam());
  std::atomic<int> after{0};
  std::atomic<bool> failed{false};
  try {
    pool.for_each(500, [&](size_t i) {
      if (failed.load()) ++after;
      if (i == 3) {
        failed = true;
        throw std::runtime_error("entry 3");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "entry 3");
  }
  // Items already running when the flag was set finish; no share or item starts afterwards,
  // so about one item per worker follows, out of the ~490 left.
  EXPECT_LT(after.load(), 20);
}

TEST_P(WorkerPoolSizes, KeepsOneOfManyFailuresAndAnyExceptionType) {
  WorkerPool pool(GetParam());
  EXPECT_THROW(pool.for_each(200, [](size_t i) { throw static_cast<int>(i); }), int);
  // The pool stays usable after failed calls.
  std::atomic<size_t> sum{0};
  pool.for_each(100, [&](size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950u);
}

TEST_P(WorkerPoolSizes, NestedCallsFromInsideAnItemFinish) {
  WorkerPool pool(GetParam());
  std::atomic<int> inner{0};
  pool.for_each(8, [&](size_t) { pool.for_each(8, [&](size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 64);
}

INSTANTIATE_TEST_SUITE_P(Pools, WorkerPoolSizes, ::testing::Values(0, 1, 2, 4));

TEST(WorkerPool, SizeComesFromTheEnvironmentWhenPositiveAndIsCapped) {
  const char* saved = std::getenv("QN_NUM_THREADS");
  std::string restore = saved ? saved : "";
  ::unsetenv("QN_NUM_THREADS");
  size_t cpus = configured_pool_size();
  EXPECT_EQ(cpus, usable_cpus());
  EXPECT_GE(cpus, 1u);
  size_t cap = kMostThreadsPerCpu * cpus;
  std::string at_cap = std::to_string(cap);
  std::string over_cap = std::to_string(cap + 1);
  struct Case {
    const char* value;
    size_t expected;
  } cases[] = {{"3", 3},
               {"1", 1},
               {at_cap.c_str(), cap},
               {over_cap.c_str(), cap},
               {"20000", cap},
               {"99999999999999999999999", cap},
               {"0", cpus},
               {"-2", cpus},
               {"+2", cpus},
               {"2x", cpus},
               {"", cpus},
               {"abc", cpus}};
  for (const Case& c : cases) {
    ::setenv("QN_NUM_THREADS", c.value, 1);
    EXPECT_EQ(configured_pool_size(), c.expected) << "QN_NUM_THREADS=" << c.value;
  }
  if (saved) {
    ::setenv("QN_NUM_THREADS", restore.c_str(), 1);
  } else {
    ::unsetenv("QN_NUM_THREADS");
  }
}

// The threads of this process, as the kernel counts them. A thread joined just before may still
// be counted for a moment, so the tests only bound the count from above. A sanitizer starts a
// thread of its own with the process's first thread: one is started and joined first, so that
// the count a test starts from already holds it.
size_t process_threads() {
  static const bool runtime_settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_settled;
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Runs `count` items that each wait until all of them run at once: they must be on `count`
// different threads. Returns those threads.
std::set<std::thread::id> run_together(WorkerPool& pool, size_t count) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::atomic<size_t> arrived{0};
  pool.for_each(count, [&](size_t) {
    {
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
    }
    ++arrived;
    while (arrived.load() < count) std::this_thread::yield();
  });
  return ids;
}

TEST(WorkerPool, ASizeOfOneRunsEverythingOnTheCaller) {
  size_t before = process_threads();
  WorkerPool pool(1);
  EXPECT_EQ(pool.size(), 1u);
  auto caller = std::this_thread::get_id();
  std::atomic<size_t> elsewhere{0};
  std::atomic<size_t> nested{0};
  pool.for_each(100, [&](size_t) {
    if (std::this_thread::get_id() != caller) ++elsewhere;
    pool.for_each(3, [&](size_t) { ++nested; });
  });
  EXPECT_EQ(elsewhere.load(), 0u);
  EXPECT_EQ(nested.load(), 300u);
  EXPECT_LE(process_threads(), before);
}

TEST(WorkerPool, StartsOnlyTheWorkersACallHasSharesFor) {
  size_t before = process_threads();
  WorkerPool pool(8);
  EXPECT_EQ(pool.size(), 8u);
  EXPECT_LE(process_threads(), before);  // nothing yet
  auto caller = std::this_thread::get_id();
  std::atomic<size_t> elsewhere{0};
  pool.for_each(1, [&](size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere.load(), 0u);
  EXPECT_LE(process_threads(), before);
  // Three items at once need the caller and two workers, and no more start.
  std::set<std::thread::id> three = run_together(pool, 3);
  EXPECT_EQ(three.size(), 3u);
  EXPECT_TRUE(three.contains(caller));
  EXPECT_LE(process_threads(), before + 2);
  // The workers stay for later calls; the pool never grows past its size.
  EXPECT_EQ(run_together(pool, 8).size(), 8u);
  pool.for_each(10000, [](size_t) {});
  EXPECT_LE(process_threads(), before + 7);
}

// Returns once every worker of `pool` has started and run an item. Under AddressSanitizer a
// thread that is still starting holds the sanitizer's allocator lock, and a fork at that moment
// leaves the child's allocator locked for good (glibc's own malloc is fork-safe); so the tests
// fork only from a settled pool.
void settle(WorkerPool& pool) {
  std::atomic<size_t> arrived{0};
  pool.for_each(pool.size(), [&](size_t) {
    ++arrived;
    while (arrived.load() < pool.size()) std::this_thread::yield();
  });
}

// A forked child has none of the parent's threads: the process-wide pool must start anew there
// instead of waiting for workers that do not exist.
TEST(WorkerPool, ProcessPoolWorksInAForkedChild) {
  std::atomic<int> parent_hits{0};
  WorkerPool::instance().for_each(64, [&](size_t) { ++parent_hits; });
  ASSERT_EQ(parent_hits.load(), 64);
  WorkerPool* parent_pool = &WorkerPool::instance();
  settle(*parent_pool);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a hang fails the test instead of blocking it
    std::atomic<int> hits{0};
    WorkerPool& pool = WorkerPool::instance();
    pool.for_each(64, [&](size_t) { ++hits; });
    bool ok = hits.load() == 64 && &pool != parent_pool && pool.size() == configured_pool_size();
    settle(pool);
    // A grandchild too.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::alarm(20);  // alarms are not inherited
      std::atomic<int> more{0};
      WorkerPool::instance().for_each(16, [&](size_t) { ++more; });
      ::_exit(more.load() == 16 ? 0 : 1);
    }
    int status = 0;
    ok = ok && grandchild > 0 && ::waitpid(grandchild, &status, 0) == grandchild &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched by the child.
  EXPECT_EQ(&WorkerPool::instance(), parent_pool);
}

}  // namespace
}  // namespace qn
