// Directory syncs gathered from many blob writes and done once per directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace qn {

// A new blob's name is durable only once its directory is synced. A run of puts records their
// directories here and flush() syncs each one once; the caller flushes before it stores the
// document that names those blobs, never after. Dropping a batch syncs nothing: a run that
// failed stores no such document.
// Thread safety: add may be called from several threads at once; flush from one at a time,
// after the adds it must cover.
class SyncBatch {
 public:
  SyncBatch() = default;
  SyncBatch(const SyncBatch&) = delete;  // the directories recorded belong to one run of puts
  SyncBatch& operator=(const SyncBatch&) = delete;

  void add(const std::filesystem::path& dir);
  // Syncs every directory added since the last flush, then forgets them. Throws StoreError::io;
  // the directories not yet synced stay recorded.
  void flush();

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> dirs_;
};

}  // namespace qn
