// The on-disk blob store: blobs/sha256/<2 hex>/<64 hex>.zst under the store root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "core/blob_store.h"

namespace qn {

// Thread safety: put may run on many threads at once (only the temporary-name counter is
// locked); get, has and physical_bytes take no lock.
class LocalBlobStore final : public BlobStore {
 public:
  explicit LocalBlobStore(std::filesystem::path root) : root_(std::move(root)) {}

  Digest put(std::string_view bytes) override;
  std::string get(const Digest& digest) override;
  bool has(const Digest& digest) override;
  uint64_t physical_bytes() override;

  // The blob file's path; creates its fan-out directory. Refuses (StoreError::invalid_digest,
  // before touching the disk) any text that is not a well-formed digest, so that a digest read
  // from a stored document can never name a path outside the store.
  std::filesystem::path blob_path(const Digest& digest);

 private:
  struct Location {
    std::filesystem::path dir;
    std::filesystem::path file;
  };
  Location locate(const Digest& digest) const;

  std::filesystem::path root_;
  std::mutex counter_mutex_;
  uint64_t counter_ = 0;
};

// Total size of the regular files below `dir` (0 when it does not exist); symbolic links are
// never followed and an entry that vanishes while being measured is skipped.
uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace qn
