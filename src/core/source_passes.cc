#include "core/source_passes.h"

#include <algorithm>
#include <string_view>

namespace qn {

StoredBlob hash_source(BlobSource& source, std::span<char> buf, const ByteSink& copy) {
  DigestStream hash;
  uint64_t size = 0;
  while (size_t n = source.read_at(size, buf)) {
    std::string_view piece(buf.data(), n);
    hash.update(piece);
    if (copy) copy(piece);
    size += n;
  }
  return StoredBlob{hash.finish(), size};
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

}  // namespace qn
