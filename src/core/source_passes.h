// The two reads of a blob source that a put makes: one that only hashes, and one that
// compresses what it hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/blob_encoder.h"
#include "core/blob_streams.h"
#include "core/digest.h"

namespace qn {

// The digest and size of the whole of `source`, read from its start in pieces through `buf`.
StoredBlob hash_source(BlobSource& source, std::span<char> buf);

// What one compressing read of a source gave.
struct EncodedSource {
  // The digest of the bytes compressed, when the frame was finished.
  std::optional<Digest> digest;
  // The bytes read: the size asked for when the frame was finished, fewer when the source ended
  // sooner.
  uint64_t size;
};

// Reads the first `size` bytes of `source` in pieces through `buf`, hashing each piece and
// handing it to `encoder` (built for `size` bytes), and finishes the frame with the last one.
// So the digest names exactly the bytes compressed, whatever the source held before. When the
// source ends before `size` bytes the frame is left unfinished and no digest is given; the
// encoder is then done. Throws what the source and the encoder throw.
EncodedSource encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                            BlobEncoder& encoder);

}  // namespace qn
