// A store in a temporary directory for the merge tests, whose blob store counts its calls, and
// builders for the documents the merge layers read.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/local_blob_store.h"
#include "core/store.h"
#include "test_support.h"
#include "world/fs_tree.h"

namespace qn::test {

// A store under a fresh temporary directory, removed with the object.
class TempStore {
 public:
  // Members are built in declaration order, so dir_ exists before QnStore::open uses its path, and
  // the counting wrapper wraps the opened store's cas.
  TempStore()
      : opened_(QnStore::open(dir_ / "store")),
        counting_(std::make_unique<CountingBlobStore>(*opened_->cas)) {
    store_.root = opened_->root;
    // The aliasing constructor shares ownership with opened_ but points at the wrapper, so blob
    // calls made through store().cas are counted.
    store_.cas = std::shared_ptr<BlobStore>(opened_, counting_.get());
  }

  const QnStore& store() const { return store_; }
  BlobStore& cas() { return *counting_; }
  CountingBlobStore& counter() { return *counting_; }
  int gets_of(const Digest& d) { return counting_->gets_of(d); }
  // Counts regular files at any depth under blobs; subdirectories themselves are not counted.
  std::size_t blob_count() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "store/blobs")) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }
  std::size_t image_count() const {
    std::size_t n = 0;
    // Counts every entry directly under images, whatever its kind, without descending.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "store/images")) {
      (void)e;
      ++n;
    }
    return n;
  }

 private:
  // Declared first so that it is built before the store opened inside it and removed after the
  // other members.
  TempDir dir_;
  std::shared_ptr<QnStore> opened_;
  std::unique_ptr<CountingBlobStore> counting_;
  QnStore store_;
};

inline FsTreeEntry file_entry(std::string path, const Digest& blob, uint64_t size,
                              std::string mode = "0644") {
  return FsTreeEntry{std::move(path), std::move(mode), size, FsEntryKind::file, blob, std::nullopt};
}

inline FsTreeEntry dir_entry(std::string path, std::string mode = "0755") {
  return FsTreeEntry{std::move(path),  std::move(mode), 0,
                     FsEntryKind::dir, std::nullopt,    std::nullopt};
}

inline FsTreeEntry symlink_entry(std::string path, const Digest& blob, std::string target) {
  // The size is the target's length in bytes, read before the target is moved into the entry.
  const uint64_t size = target.size();
  return FsTreeEntry{std::move(path), "0777", size, FsEntryKind::symlink, blob, std::move(target)};
}

// Passing cas() sends the write through the counting wrapper.
inline Digest put_tree(BlobStore& cas, std::vector<FsTreeEntry> entries) {
  FsTree tree;
  tree.entries = std::move(entries);
  return write_fs_tree(tree, cas);
}

}  // namespace qn::test
