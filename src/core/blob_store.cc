#include "core/blob_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/source_passes.h"

namespace qn {

StoredBlob BlobStore::put_from(BlobSource& source) {
  // A content cut while it was read is read once more.
  for (int reads = 0; reads < 2; ++reads) {
    if (std::optional<std::string> bytes = read_into_memory(source, source.size_now())) {
      return StoredBlob{put(*bytes), bytes->size()};
    }
  }
  throw SourceUnsettled();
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
