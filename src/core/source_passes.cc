/*
 * Reads a blob source from offset 0 in the ways a put needs. read_in_pieces reads piece by piece
 * through a caller's buffer into a callback, and read_source and encode_source build on it to hash
 * and to compress. read_into reads whole into one string, with read_full finishing short reads,
 * while read_to_end_into and read_on_to_end read when no size is known. Each pass stops at the
 * first read that returns 0 bytes, so a source cut short gives a smaller count rather than an
 * error, and each caller decides what that count means.
 */
#include "core/source_passes.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace qn {

uint64_t read_in_pieces(BlobSource& source, uint64_t size, std::span<char> buf,
                        const std::function<void(std::string_view piece, bool last)>& take,
                        ReadClock::time_point* began) {
  if (began) *began = ReadClock::now();
  uint64_t at = 0;
  do {
    // The request is clipped so no read goes past `size`: size 10 through a 4-byte buffer asks for
    // 4, 4, then 2, and only the 2-byte piece is handed on with last true.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    size_t n = source.read_at(at, buf.first(want));
    // Reset once the first read returns, so the time marks the first piece in hand; for size 0 the
    // do-while still makes one read that asks for nothing.
    if (began && at == 0) *began = ReadClock::now();
    if (n == 0) break;
    at += n;
    take(std::string_view(buf.data(), n), at == size);
  } while (at < size);
  return at;
}

HashedRead read_source(BlobSource& source, const SourceStamp& look, std::span<char> buf) {
  DigestStream hash;
  uint64_t n = read_in_pieces(source, look.size, buf,
                              [&](std::string_view piece, bool) { hash.update(piece); });
  Digest digest = hash.finish();
  return HashedRead{{look, n, source.stamp_now()}, std::move(digest)};
}

size_t read_full(BlobSource& source, uint64_t at, std::span<char> buf) {
  size_t done = 0;
  do {
    size_t n = source.read_at(at + done, buf.subspan(done));
    if (n == 0) break;
    done += n;
  } while (done < buf.size());
  return done;
}

bool read_into(BlobSource& source, uint64_t size, std::string& bytes,
               ReadClock::time_point* began) {
  bytes.resize(static_cast<size_t>(size));
  size_t n = source.read_at(0, bytes);
  if (began) *began = ReadClock::now();
  // A first read of 0 is taken as the end, so read_full runs only to finish a partial first read.
  if (n > 0 && n < bytes.size()) n += read_full(source, n, std::span<char>(bytes).subspan(n));
  bool all = n == bytes.size();
  bytes.resize(n);
  return all;
}

SourceRead read_source_into(BlobSource& source, const SourceStamp& look, std::string& bytes,
                            ReadClock::time_point* began) {
  read_into(source, look.size, bytes, began);
  return SourceRead{look, bytes.size(), source.stamp_now()};
}

std::optional<Digest> encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                                    BlobEncoder& encoder) {
  DigestStream hash;
  uint64_t read = read_in_pieces(source, size, buf, [&](std::string_view piece, bool last) {
    hash.update(piece);
    if (last) {
      encoder.finish(piece);
    } else {
      encoder.add(piece);
    }
  });
  // The frame pledges `size` bytes: a shorter content cannot end it.
  if (read < size) return std::nullopt;
  // With size 0 read_in_pieces never calls take, so the frame is finished here with an empty last
  // piece.
  if (size == 0) encoder.finish(std::string_view());
  return hash.finish();
}

std::optional<std::string> read_into_memory(BlobSource& source, uint64_t size) {
  std::string bytes;
  if (!read_into(source, size, bytes)) return std::nullopt;
  return bytes;
}

bool read_to_end_into(BlobSource& source, std::string& bytes, uint64_t most) {
  // Most such contents are a few bytes: a page holds them.
  constexpr size_t kFirstRoom = 4096;
  bytes.clear();
  size_t at = 0;
  for (;;) {
    // Room for one byte past `most` at the most: that byte tells the content goes on.
    if (at == bytes.size()) {
      // Room starts at 4096 and doubles, capped at most + 1: with most 10000 it goes 4096, 8192,
      // 10001.
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(std::max(kFirstRoom, 2 * at), most + 1)));
    }
    size_t n = source.read_at(at, std::span<char>(bytes).subspan(at));
    at += n;
    if (n == 0 || at > most) break;
  }
  bytes.resize(at);
  return at <= most;
}

uint64_t read_on_to_end(BlobSource& source, uint64_t from, std::span<char> buf,
                        const ByteSink& take) {
  for (uint64_t at = from;;) {
    // Checked only before each read, so the bytes that carry `at` past the limit are handed to
    // take before the next check throws.
    if (at > kMostReadToEnd) throw SourceEndless();
    size_t n = source.read_at(at, buf);
    if (n == 0) return at;
    at += n;
    take(std::string_view(buf.data(), n));
  }
}

}  // namespace qn
