#include "world/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/store_error.h"
#include "core/unique_fd.h"
#include "world/entry_path.h"
#include "world/open_beneath.h"
#include "world/restore.h"
#include "world/restore_refusals.h"
#include "world/worker_pool.h"

namespace qn {
namespace {

// Files at least this large are started first, largest first, so that the longest writes do
// not begin last and leave the other workers idle at the end.
constexpr uint64_t kLargeFile = 1u << 20;
// Smaller files are taken in runs of neighbours in list order, mostly of one directory: workers
// then seldom create files in the same directory at once, which the kernel serialises.
constexpr size_t kRunLength = 64;

// One worker's descriptor of the directory it wrote into last: jobs taken one after another
// mostly share it. Opening creates nothing: the planning pass made every directory.
class ParentDir {
 public:
  explicit ParentDir(int staging_fd) : staging_fd_(staging_fd) {}

  int open(std::string_view entry_path, std::span<const std::string_view> names) {
    if (names.empty()) return staging_fd_;
    if (fd_.valid() && std::equal(names.begin(), names.end(), names_.begin(), names_.end())) {
      return fd_.get();
    }
    names_.clear();
    fd_ = open_names_beneath(staging_fd_, names, O_PATH | O_DIRECTORY);
    if (!fd_.valid()) throw_unreachable(staging_fd_, entry_path, names, errno);
    names_.assign(names.begin(), names.end());
    return fd_.get();
  }

 private:
  int staging_fd_;
  std::vector<std::string_view> names_;
  UniqueFd fd_;
};

// The error of the failing entry listed first. Entries listed after one known to fail need not
// run: their errors could not be the one reported.
class FirstFailure {
 public:
  bool moot(size_t entry) const { return entry > lowest_.load(std::memory_order_acquire); }

  // Called inside a catch block.
  void record(size_t entry) {
    std::lock_guard lock(mutex_);
    if (entry < lowest_.load(std::memory_order_relaxed)) {
      error_ = std::current_exception();
      lowest_.store(entry, std::memory_order_release);
    }
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<size_t> lowest_{std::numeric_limits<size_t>::max()};
  std::mutex mutex_;
  std::exception_ptr error_;
};

// The jobs in the order they are started, and where each run of them that one worker takes at
// a time ends: every large file is a run of its own.
struct Schedule {
  std::vector<size_t> order;
  std::vector<size_t> run_ends;
};

Schedule schedule(const FsTree& tree, std::span<const size_t> jobs, size_t workers) {
  Schedule s;
  s.order.assign(jobs.begin(), jobs.end());
  auto large_end = std::stable_partition(
      s.order.begin(), s.order.end(), [&](size_t i) { return tree.entries[i].size >= kLargeFile; });
  // The size is the tree's word, used only to order the work.
  std::stable_sort(s.order.begin(), large_end,
                   [&](size_t a, size_t b) { return tree.entries[a].size > tree.entries[b].size; });
  size_t large = static_cast<size_t>(large_end - s.order.begin());
  for (size_t i = 1; i <= large; ++i) s.run_ends.push_back(i);
  // Runs short enough that every worker gets several.
  size_t small = s.order.size() - large;
  size_t run = std::clamp<size_t>(small / (workers * 8), 1, kRunLength);
  for (size_t end = large; end < s.order.size();) {
    end = std::min(end + run, s.order.size());
    s.run_ends.push_back(end);
  }
  return s;
}

// Why the name `leaf` of the directory open as `dir` could not be created for the entry at
// `names`: what is there is only examined, never opened.
[[noreturn]] void throw_taken(int dir, const std::string& leaf, std::string_view entry_path,
                              std::span<const std::string_view> names) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw through_link(entry_path, names);
    // As opening a directory for writing reports it: the tree itself may put one there.
    if (S_ISDIR(st.st_mode)) throw StoreError::io_errno(EISDIR);
  }
  throw name_taken(entry_path);
}

}  // namespace

void write_file(BlobStore& store, const FsTreeEntry& entry, std::span<const std::string_view> names,
                const std::function<int()>& open_parent, bool named_before) {
  int dir = -1;
  std::string leaf;
  UniqueFd fd;
  auto create = [&] {
    if (names.empty()) throw StoreError::io_errno(EISDIR);  // the top of the tree is a directory
    dir = open_parent();
    leaf = c_name(names.back());
    if (named_before && ::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      throw StoreError::io_errno(errno);
    }
    fd = UniqueFd(
        ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
      if (errno != EEXIST) throw StoreError::io_errno(errno);
      throw_taken(dir, leaf, entry.path, names);
    }
  };
  try {
    store.get_to(*entry.blob, [&](std::string_view piece) {
      if (!fd.valid()) create();
      write_all(fd.get(), piece);
    });
  } catch (...) {
    if (fd.valid()) ::unlinkat(dir, leaf.c_str(), 0);
    throw;
  }
  if (!fd.valid()) create();  // an empty blob
  const auto mode = static_cast<mode_t>(parse_mode_text(entry.mode));
  if (retry_on_eintr([&] { return ::fchmod(fd.get(), mode); }) != 0) {
    throw StoreError::io_errno(errno);
  }
  if (fd.close() != 0) throw StoreError::io_errno(errno);
}

void write_files_on_pool(BlobStore& store, int staging_fd, const FsTree& tree,
                         std::span<const size_t> jobs) {
  if (jobs.empty()) return;
  WorkerPool& pool = WorkerPool::instance();
  // One item per worker, each taking the next run as it finishes one: shares fixed up front
  // could leave one worker with every large file.
  size_t workers = std::min(std::max<size_t>(pool.size(), 1), jobs.size());
  Schedule plan = schedule(tree, jobs, workers);
  std::atomic<size_t> next_run{0};
  FirstFailure failure;
  pool.for_each(workers, [&](size_t) {
    ParentDir parent(staging_fd);
    for (size_t r; (r = next_run.fetch_add(1, std::memory_order_relaxed)) < plan.run_ends.size();) {
      for (size_t k = r == 0 ? 0 : plan.run_ends[r - 1]; k < plan.run_ends[r]; ++k) {
        size_t index = plan.order[k];
        if (failure.moot(index)) continue;
        const FsTreeEntry& entry = tree.entries[index];
        try {
          std::vector<std::string_view> names = entry_names(entry.path);
          write_file(store, entry, names, [&] {
            return parent.open(entry.path, std::span(names).first(names.size() - 1));
          });
        } catch (...) {
          failure.record(index);
        }
      }
    }
  });
  failure.rethrow();
}

}  // namespace qn
