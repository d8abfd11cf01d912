#include "world/deferred_files.h"

#include <algorithm>

#include "world/regular_file.h"
#include "world/worker_pool.h"

namespace qn {

bool DeferredFiles::add(size_t index, UniqueFd& fd, const StoredBlob& seen) {
  std::lock_guard lock(mutex_);
  if (files_.size() >= kMostOpen) return false;
  files_.push_back(File{index, std::move(fd), seen});
  return true;
}

void DeferredFiles::store_all(BlobStore& store,
                              const std::function<void(size_t, const StoredBlob&)>& done) {
  // Largest first: a small one last leaves less of the machine idle at the end. Each waits for
  // the compression threads it can use, so several smaller ones share the machine.
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.seen.size > b.seen.size; });
  WorkerPool::instance().for_each(files_.size(), [&](size_t i) {
    File& file = files_[i];
    done(file.index, store_file_source(file.fd.get(), store, file.seen));
    file.fd.reset();
  });
}

}  // namespace qn
