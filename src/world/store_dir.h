// The store a capture writes to. Its data (blobs/ and images/) is never taken in: those blobs are
// the images themselves, and each snapshot would store the last one's again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace qn {

// Known by the device and inode of its directory and of its data, however they are named.
// Thread safety: const after construction.
class StoreDir {
 public:
  // The store at `root` as it is now (links are followed). An empty `root`, or one that is no
  // directory that can be examined, is no store and matches nothing; so is data of it that
  // cannot be examined.
  explicit StoreDir(const std::filesystem::path& root);

  // True when the directory open as `fd`, found below a capture's root, is to be left out with
  // everything below it: the store's directory, or its data wherever that lies.
  bool is(int fd) const;

  // True when the directory open as `fd` is the store's data or lies anywhere inside it, so that
  // a capture from there takes nothing in. The store's own directory, and what lies in it beside
  // its data, is not. Climbs from `fd` through "..", one parent at a time, to the top: no path
  // text is looked up, so a name moved meanwhile cannot mislead it. Where a parent cannot be
  // opened the answer is false, unless the process is out of descriptors: that throws
  // StoreError::Io.
  bool holds(int fd) const;

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id&) const = default;
  };
  static std::optional<Id> id_of(const std::filesystem::path& dir);
  bool is_data(const Id& id) const { return id == blobs_ || id == blob_files_ || id == images_; }

  std::optional<Id> dir_;
  std::optional<Id> blobs_;
  // blobs/sha256, where the blob files are: a link there leads elsewhere than blobs/ does.
  std::optional<Id> blob_files_;
  std::optional<Id> images_;
};

}  // namespace qn
