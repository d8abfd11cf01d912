#include "core/sync_batch.h"

#include "core/file_io.h"

namespace qn {

void SyncBatch::add(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  dirs_.insert(dir);
}

void SyncBatch::flush() {
  std::set<std::filesystem::path> dirs;
  {
    std::lock_guard lock(mutex_);
    dirs.swap(dirs_);
  }
  // Deepest first, so that a fan-out directory made during the run is synced before the
  // directory that records it.
  for (auto it = dirs.rbegin(); it != dirs.rend();) {
    try {
      sync_dir(*it);
    } catch (...) {
      std::lock_guard lock(mutex_);
      dirs_.insert(dirs.begin(), it.base());
      throw;
    }
    ++it;
  }
}

}  // namespace qn
