// The reads of a blob source that a put makes: one that only hashes (and may copy), one that
// compresses what it hashes, and one that takes a small content into memory. Each goes no
// further than a size the source showed when the read began.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/blob_encoder.h"
#include "core/blob_streams.h"
#include "core/digest.h"

namespace qn {

// A read's time is when it has its first piece from the source in hand (when it began, for a
// size of 0): a read begun some time after that looks at the source at least that long after
// this one did, however long this one took to get its first piece.
using ReadClock = std::chrono::steady_clock;

// The digest and size of the first `size` bytes of `source`, read once from its start in pieces
// through `buf`; each piece is also handed to `copy` when one is given, and `began`, when given,
// is set as ReadClock says. The size returned is less than `size` when the source ended sooner.
// Throws what the source and `copy` throw.
StoredBlob hash_source(BlobSource& source, uint64_t size, std::span<char> buf,
                       const ByteSink& copy = {}, ReadClock::time_point* began = nullptr);

// Reads the first `size` bytes of `source` in pieces through `buf`, hashing each piece and
// handing it to `encoder` (built for `size` bytes), and finishes the frame with the last one;
// `began`, when given, is set as ReadClock says.
// Returns the digest of the bytes compressed, so that it names exactly what the frame holds,
// whatever the source held before. When the source ends before `size` bytes the frame is left
// unfinished and nullopt returned; the encoder is then done. Throws what the source and the
// encoder throw.
std::optional<Digest> encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                                    BlobEncoder& encoder, ReadClock::time_point* began = nullptr);

// The first `size` bytes of `source` in memory, read in as few calls as it gives them; nullopt
// when it ended sooner. Memory is `size` bytes, whatever the source holds past them.
std::optional<std::string> read_into_memory(BlobSource& source, uint64_t size);

}  // namespace qn
