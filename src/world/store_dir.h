// The directory of the store a capture writes to, which the capture never takes in: its blobs
// are the images themselves, and each snapshot would store the last one's again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace qn {

// Known by its device and inode, however it is named.
// Thread safety: const after construction.
class StoreDir {
 public:
  // The directory at `root` as it is now (a link is followed). An empty `root`, or one that is
  // no directory that can be examined, is no store and matches nothing.
  explicit StoreDir(const std::filesystem::path& root);

  // True when the directory open as `fd` is the store's.
  bool is(int fd) const;

  // True when the directory open as `fd` is the store's or lies anywhere below it. Climbs from
  // `fd` through "..", one parent at a time, to the top: no path text is looked up, so a name
  // moved meanwhile cannot mislead it. Where a parent cannot be opened the answer is false, unless
  // the process is out of descriptors: that throws StoreError::Io.
  bool holds(int fd) const;

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  std::optional<Id> id_;
};

}  // namespace qn
