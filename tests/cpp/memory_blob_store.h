// A BlobStore kept in memory, counting its calls, for tests of code that reads and writes blobs.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/blob_store.h"
#include "core/store_error.h"

namespace qn::test_support {

class MemoryBlobStore final : public BlobStore {
 public:
  Digest put(std::string_view bytes) override {
    ++puts;
    Digest d = Digest::of(bytes);
    blobs.emplace(d.str(), std::string(bytes));
    return d;
  }
  std::string get(const Digest& digest) override {
    ++gets;
    auto it = blobs.find(digest.str());
    if (it == blobs.end()) throw StoreError::io("No such file or directory (os error 2)");
    return it->second;
  }
  bool has(const Digest& digest) override { return blobs.count(digest.str()) != 0; }
  uint64_t physical_bytes() override { return 0; }

  std::map<std::string, std::string> blobs;
  int puts = 0;
  int gets = 0;
};

}  // namespace qn::test_support
