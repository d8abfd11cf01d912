// The reads of a blob source that a put makes: one that only hashes (and may copy), one that
// compresses what it hashes, and one that takes a small content into memory. Each goes no
// further than a size the source showed when the read began.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/blob_encoder.h"
#include "core/blob_streams.h"
#include "core/digest.h"

namespace qn {

// The digest and size of the first `size` bytes of `source`, read once from its start in pieces
// through `buf`; each piece is also handed to `copy` when one is given. The size returned is less
// than `size` when the source ended sooner. Throws what the source and `copy` throw.
StoredBlob hash_source(BlobSource& source, uint64_t size, std::span<char> buf,
                       const ByteSink& copy = {});

// Reads the first `size` bytes of `source` in pieces through `buf`, hashing each piece and
// handing it to `encoder` (built for `size` bytes), and finishes the frame with the last one.
// Returns the digest of the bytes compressed, so that it names exactly what the frame holds,
// whatever the source held before. When the source ends before `size` bytes the frame is left
// unfinished and nullopt returned; the encoder is then done. Throws what the source and the
// encoder throw.
std::optional<Digest> encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                                    BlobEncoder& encoder);

// The first `size` bytes of `source` in memory, read in as few calls as it gives them; nullopt
// when it ended sooner. Memory is `size` bytes, whatever the source holds past them.
std::optional<std::string> read_into_memory(BlobSource& source, uint64_t size);

}  // namespace qn
