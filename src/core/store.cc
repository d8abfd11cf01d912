/*
 * Creates the images and blobs/sha256 directories under the root, then builds the handle with a
 * LocalBlobStore over that same root.
 */
#include "core/store.h"

#include "core/file_io.h"
#include "core/local_blob_store.h"

namespace qn {

std::shared_ptr<QnStore> QnStore::open(const std::filesystem::path& root) {
  create_dir_all(root / "images");
  create_dir_all(root / "blobs" / "sha256");
  auto store = std::make_shared<QnStore>();
  store->root = root;
  store->cas = std::make_shared<LocalBlobStore>(root);
  return store;
}

}  // namespace qn
