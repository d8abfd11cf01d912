/*
 * Records directories in a set under the mutex, so repeated adds of one directory give one sync.
 * flush syncs a copy outside the lock, then erases only the copied entries, so directories added
 * meanwhile wait for the next flush and a throwing sync leaves all of them recorded.
 */
#include "core/sync_batch.h"

#include "core/file_io.h"

namespace qn {

void SyncBatch::add(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  dirs_.insert(dir);
}

void SyncBatch::flush(const ForEach& for_each) {
  std::vector<std::filesystem::path> dirs;
  {
    std::lock_guard lock(mutex_);
    dirs.assign(dirs_.begin(), dirs_.end());
  }
  auto sync = [&](size_t i) { sync_dir(dirs[i]); };
  if (for_each) {
    for_each(dirs.size(), sync);
  } else {
    for (size_t i = 0; i < dirs.size(); ++i) sync(i);
  }
  std::lock_guard lock(mutex_);
  for (const std::filesystem::path& dir : dirs) dirs_.erase(dir);
}

}  // namespace qn
