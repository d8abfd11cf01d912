#include "world/deferred_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "world/descriptor_share.h"
#include "world/open_beneath.h"
#include "world/regular_file.h"
#include "world/worker_pool.h"

namespace qn {

DeferredFiles::DeferredFiles(int root_fd, std::span<const WalkEntry> walked)
    : root_fd_(root_fd), walked_(walked), most_open_(descriptor_share(kMostOpen, kShareOfLimit)) {}

void DeferredFiles::add(size_t index, UniqueFd fd, const SeenContent& seen) {
  std::lock_guard lock(mutex_);
  if (open_ < most_open_) {
    ++open_;
  } else {
    fd.reset();
  }
  files_.push_back(File{index, std::move(fd), seen});
}

RegularFile DeferredFiles::reopen(size_t index) const {
  const WalkEntry& entry = walked_[index];
  size_t slash = entry.rel.rfind('/');
  UniqueFd dir;
  if (slash != std::string::npos) {
    dir =
        open_beneath(root_fd_, std::string_view(entry.rel).substr(0, slash), O_PATH | O_DIRECTORY);
    if (!dir.valid()) throw_cannot_examine(entry.path, errno);
  }
  std::string name = slash == std::string::npos ? entry.rel : entry.rel.substr(slash + 1);
  return open_regular_file(dir.valid() ? dir.get() : root_fd_, name, entry.path);
}

void DeferredFiles::store_all(BlobStore& store,
                              const std::function<void(size_t, const StoredBlob&)>& done) {
  // Largest first: a small one last leaves less of the machine idle at the end. Each waits for
  // the compression threads it can use, so several smaller ones share the machine.
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.seen.content.size > b.seen.content.size; });
  WorkerPool::instance().for_each(files_.size(), [&](size_t i) {
    File& file = files_[i];
    const std::string& path = walked_[file.index].path;
    if (file.fd.valid()) {
      FileSource source(file.fd.get(), std::nullopt, file.seen);
      done(file.index, store_file(source, path, store));
      return;
    }
    // Its contents are read again either way, so a file opened anew is stored as it is now. The
    // name may lead to another file by now (one written beside it and renamed over it): unless
    // its size is the one hashed, it is hashed anew, which spares the store finding it changed
    // and reading it once more into a copy.
    RegularFile now = reopen(file.index);
    bool same_size = now.stamp.size == file.seen.content.size;
    FileSource source(now.fd.get(), now.stamp, same_size ? std::optional(file.seen) : std::nullopt);
    done(file.index, store_file(source, path, store));
  });
}

}  // namespace qn
