// The store handle every operation receives: the root directory and its blob store.
#pragma once

#include <filesystem>
#include <memory>

#include "core/blob_store.h"

namespace qn {

// Thread safety: immutable once opened; the blob store states its own rule.
struct QnStore {
  // Exactly as given to open: never made absolute or canonical.
  std::filesystem::path root;
  std::shared_ptr<BlobStore> cas;

  // Creates <root>/images and <root>/blobs/sha256 as needed. Throws StoreError::io.
  static std::shared_ptr<QnStore> open(const std::filesystem::path& root);
};

}  // namespace qn
