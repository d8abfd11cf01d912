#include "core/source_passes.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qn {
namespace {

// Reads the first `size` bytes of `source` from its start in pieces through `buf`, handing each
// piece to `take` with whether it ends those `size` bytes, and sets `began` (when given) to the
// read's time. Returns how many bytes it read: fewer than `size` when the source ended sooner.
uint64_t read_pieces(BlobSource& source, uint64_t size, std::span<char> buf,
                     const std::function<void(std::string_view piece, bool last)>& take,
                     ReadClock::time_point* began) {
  if (began) *began = ReadClock::now();
  uint64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t n = source.read_at(at, buf.first(want));
    if (began && at == 0) *began = ReadClock::now();
    if (n == 0) break;
    at += n;
    take(std::string_view(buf.data(), n), at == size);
  }
  return at;
}

}  // namespace

StoredBlob hash_source(BlobSource& source, uint64_t size, std::span<char> buf, const ByteSink& copy,
                       ReadClock::time_point* began) {
  DigestStream hash;
  uint64_t read = read_pieces(
      source, size, buf,
      [&](std::string_view piece, bool) {
        hash.update(piece);
        if (copy) copy(piece);
      },
      began);
  return StoredBlob{hash.finish(), read};
}

std::optional<Digest> encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                                    BlobEncoder& encoder, ReadClock::time_point* began) {
  DigestStream hash;
  uint64_t read = read_pieces(
      source, size, buf,
      [&](std::string_view piece, bool last) {
        hash.update(piece);
        if (last) {
          encoder.finish(piece);
        } else {
          encoder.add(piece);
        }
      },
      began);
  // The frame pledges `size` bytes: a shorter content cannot end it.
  if (read < size) return std::nullopt;
  if (size == 0) encoder.finish(std::string_view());
  return hash.finish();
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
