// Directory syncs gathered from many blob writes and done once per directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace qn {

// A new blob's name is durable only once its directory is synced. A run of puts records their
// directories here and flush() syncs each one once; the caller flushes before it stores the
// document that names those blobs, never after. Dropping a batch syncs nothing: a run that
// failed stores no such document.
// Thread safety: add may be called from several threads at once; flush from one at a time,
// after the adds it must cover.
class SyncBatch {
 public:
  // Runs item(i) for every i below count, perhaps on several threads, and returns when all are
  // done, rethrowing an item's error.
  using ForEach = std::function<void(size_t count, const std::function<void(size_t)>& item)>;

  SyncBatch() = default;
  SyncBatch(const SyncBatch&) = delete;  // the directories recorded belong to one run of puts
  SyncBatch& operator=(const SyncBatch&) = delete;

  void add(const std::filesystem::path& dir);
  // Syncs every directory added since the last flush, through `for_each` when given (the syncs
  // of one filesystem share its journal commits when they run together), then forgets them.
  // Throws StoreError::io; then every directory stays recorded.
  void flush(const ForEach& for_each = nullptr);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> dirs_;
};

}  // namespace qn
