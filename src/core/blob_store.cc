#include "core/blob_store.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qn {

StoredBlob BlobStore::put_from(BlobSource& source) {
  std::string bytes;
  // Not on the stack: a capture may run on a thread with a small one.
  constexpr size_t kPiece = 65536;
  auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  while (size_t n = source.read_at(bytes.size(), {piece.get(), kPiece})) {
    bytes.append(piece.get(), n);
  }
  return StoredBlob{put(bytes), bytes.size()};
}

Digest BlobStore::put_batched(std::string_view bytes, SyncBatch&) { return put(bytes); }

StoredBlob BlobStore::put_from_batched(BlobSource& source, SyncBatch&) { return put_from(source); }

void BlobStore::get_into(const Digest& digest, BlobBuffer& out) {
  std::string bytes = get(digest);
  out.reserve(bytes.size(), 0);
  for (size_t at = 0; at < bytes.size();) {
    std::span<char> room = out.room(at);
    size_t n = std::min(room.size(), bytes.size() - at);
    std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
  }
  out.finish(bytes.size());
}

void BlobStore::get_to(const Digest& digest, const ByteSink& sink) {
  std::string bytes = get(digest);
  if (!bytes.empty()) sink(bytes);
}

}  // namespace qn
