// Large new files whose compression waits until the capture's workers are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "core/blob_store.h"
#include "core/unique_fd.h"
#include "world/capture_options.h"
#include "world/regular_file.h"

namespace qn {

// While the capture's workers run, compressing a large file would either crowd the machine
// (its compression threads beside every worker) or leave it to one thread. So a worker that finds
// a large file's content new leaves the file here, and once the workers are done the files are
// stored on the pool, largest first, each with as many compression threads as its size can use
// and the pool size leaves free.
// A few of them are kept open meanwhile; the others are opened again when stored, as the
// capture opened them, so that a tree of many large files needs no more descriptors than a
// tree of small ones.
// Thread safety: add from any number of threads; store_all from one, after the adds.
class DeferredFiles {
 public:
  // Descriptors kept at most, and never more than 1/kShareOfLimit of the process's limit on
  // open files.
  static constexpr size_t kMostOpen = 64;
  static constexpr size_t kShareOfLimit = 16;

  // `root_fd` is the capture's root and `walked` its entries, by index; both must outlive this
  // object.
  DeferredFiles(int root_fd, std::span<const WalkEntry> walked);

  // Keeps entry `index`, a regular file open as `fd` whose contents were `seen` when hashed.
  // The descriptor is kept while fewer than the most allowed are, and closed otherwise.
  void add(size_t index, UniqueFd fd, const SeenContent& seen);

  // Stores each file's contents as they are now and hands the result to `done` with its entry
  // index, on the pool's threads (one call per index). A file not kept open is opened again
  // beneath the root without following any link; one that vanished meanwhile throws as the
  // capture of an entry does. Throws a failed put's error.
  void store_all(BlobStore& store, const std::function<void(size_t, const StoredBlob&)>& done);

 private:
  struct File {
    size_t index;
    UniqueFd fd;  // invalid when not kept open
    SeenContent seen;
  };
  RegularFile reopen(size_t index) const;

  int root_fd_;
  std::span<const WalkEntry> walked_;
  size_t most_open_;
  std::mutex mutex_;
  size_t open_ = 0;
  std::vector<File> files_;
};

}  // namespace qn
