// Large new files whose compression waits until the capture's workers are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/blob_store.h"
#include "core/unique_fd.h"

namespace qn {

// While the capture's workers run, compressing a large file would either crowd the machine
// (its compression threads beside every worker) or leave it to one thread. So a worker that finds
// a large file's content new keeps the file open here, and once the workers are done the files
// are stored on the pool, largest first, each with as many compression threads as its size can
// use and the pool size leaves free.
// Thread safety: add from any number of threads; store_all from one, after the adds.
class DeferredFiles {
 public:
  // Open files kept at most; past that a file is stored where it was found.
  static constexpr size_t kMostOpen = 64;

  // Keeps `fd` (a regular file whose contents were `seen` when hashed) for entry `index`;
  // false, leaving `fd` with the caller, when kMostOpen are kept already.
  bool add(size_t index, UniqueFd& fd, const StoredBlob& seen);

  // Stores each file's contents as they are now and hands the result to `done` with its entry
  // index, on the pool's threads (one call per index). Throws a failed put's error.
  void store_all(BlobStore& store, const std::function<void(size_t, const StoredBlob&)>& done);

 private:
  struct File {
    size_t index;
    UniqueFd fd;
    StoredBlob seen;
  };
  std::mutex mutex_;
  std::vector<File> files_;
};

}  // namespace qn
