#include "core/blob_store.h"

#include <algorithm>
#include <cstring>

namespace qn {

StoredBlob BlobStore::put_from(BlobSource& source) {
  std::string bytes;
  char piece[65536];
  while (size_t n = source.read_at(bytes.size(), piece)) bytes.append(piece, n);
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
