// A store in a temporary directory for the merge tests, whose blob store counts its reads, and
// builders for the documents the merge layers read.
#pragma once

#include <stdlib.h>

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
#include "world/fs_tree.h"

namespace qn::test_support {

// Forwards to a LocalBlobStore and counts gets per digest text.
class CountingBlobStore final : public BlobStore {
 public:
  explicit CountingBlobStore(std::shared_ptr<BlobStore> inner) : inner_(std::move(inner)) {}

  Digest put(std::string_view bytes) override {
    ++puts;
    return inner_->put(bytes);
  }
  std::string get(const Digest& digest) override {
    ++gets[digest.str()];
    return inner_->get(digest);
  }
  bool has(const Digest& digest) override { return inner_->has(digest); }
  uint64_t physical_bytes() override { return inner_->physical_bytes(); }

  int total_gets() const {
    int n = 0;
    for (const auto& [digest, count] : gets) n += count;
    return n;
  }

  std::map<std::string, int> gets;
  int puts = 0;

 private:
  std::shared_ptr<BlobStore> inner_;
};

// A store under a fresh temporary directory, removed with the object.
class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/qn-merge-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::shared_ptr<QnStore> opened = QnStore::open(dir_ / "store");
    counting_ = std::make_shared<CountingBlobStore>(opened->cas);
    store_.root = opened->root;
    store_.cas = counting_;
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempStore(const TempStore&) = delete;  // owns the directory
  TempStore& operator=(const TempStore&) = delete;

  const QnStore& store() const { return store_; }
  BlobStore& cas() { return *counting_; }
  CountingBlobStore& counter() { return *counting_; }
  int gets_of(const Digest& d) const {
    auto it = counting_->gets.find(d.str());
    return it == counting_->gets.end() ? 0 : it->second;
  }
  std::size_t blob_count() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "store/blobs")) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  }
  std::size_t image_count() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "store/images")) {
      (void)e;
      ++n;
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  QnStore store_;
  std::shared_ptr<CountingBlobStore> counting_;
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
  const uint64_t size = target.size();
  return FsTreeEntry{std::move(path), "0777", size, FsEntryKind::symlink, blob, std::move(target)};
}

inline Digest put_tree(BlobStore& cas, std::vector<FsTreeEntry> entries) {
  FsTree tree;
  tree.entries = std::move(entries);
  return write_fs_tree(tree, cas);
}

}  // namespace qn::test_support
