#include "core/source_passes.h"

#include <algorithm>
#include <string_view>

namespace qn {

StoredBlob hash_source(BlobSource& source, uint64_t size, std::span<char> buf,
                       const ByteSink& copy) {
  DigestStream hash;
  uint64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t n = source.read_at(at, buf.first(want));
    if (n == 0) break;
    std::string_view piece(buf.data(), n);
    hash.update(piece);
    if (copy) copy(piece);
    at += n;
  }
  return StoredBlob{hash.finish(), at};
}

std::optional<Digest> encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                                    BlobEncoder& encoder) {
  DigestStream hash;
  for (uint64_t at = 0;;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t n = want > 0 ? source.read_at(at, buf.first(want)) : 0;
    // The frame pledges `size` bytes: a shorter content cannot end it.
    if (n == 0 && want > 0) return std::nullopt;
    std::string_view piece(buf.data(), n);
    hash.update(piece);
    at += n;
    if (at < size) {
      encoder.add(piece);
      continue;
    }
    encoder.finish(piece);
    return hash.finish();
  }
}

std::optional<std::string> read_into_memory(BlobSource& source, uint64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (size_t at = 0; at < bytes.size();) {
    size_t n = source.read_at(at, std::span<char>(bytes).subspan(at));
    if (n == 0) return std::nullopt;
    at += n;
  }
  return bytes;
}

}  // namespace qn
