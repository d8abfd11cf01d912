// The reads of a blob source that a put makes: one that hashes what it reads, one that
// compresses what it hashes, one that takes a small content into memory, and the reads to the
// end of a source whose size is not its length. Every other read from the start goes no further
// than a size the source showed when it began.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// One read of a source from its start: the look it began with (it asked for that many bytes),
// how many bytes it read, and the look once it had ended.
struct SourceRead {
  SourceStamp before;
  uint64_t size;
  SourceStamp after;

  // It read all the bytes it asked for: the source was not cut short meanwhile.
  bool whole() const { return size == before.size; }
  // It read all of them while the source's size and times stayed as they were: a content the
  // source held.
  bool held_still() const { return whole() && after == before; }
};

// A read that hashed what it read.
struct HashedRead : SourceRead {
  Digest digest;
  StoredBlob got() const { return StoredBlob{digest, size}; }
};

// Reads the first `size` bytes of `source` from its start in pieces through `buf`, handing each
// piece to `take` with whether it ends those `size` bytes, and sets `began` (when given) to the
// read's time. Returns how many bytes it read: fewer than `size` when the source ended sooner.
// Throws what the source and `take` throw.
uint64_t read_in_pieces(BlobSource& source, uint64_t size, std::span<char> buf,
                        const std::function<void(std::string_view piece, bool last)>& take,
                        ReadClock::time_point* began = nullptr);

// Reads the first `look.size` bytes of `source` (`look` being the look just taken) in pieces
// through `buf`, hashing them, then looks at the source again. Throws what the source throws.
HashedRead read_source(BlobSource& source, const SourceStamp& look, std::span<char> buf);

// Fills `buf` from `source` at offset `at`, in as few calls as the source gives it; returns how
// many bytes it read, fewer than asked when the source ended sooner. Throws what the source
// throws.
size_t read_full(BlobSource& source, uint64_t at, std::span<char> buf);

// Reads the first `size` bytes of `source` into `bytes`, which ends up holding exactly the bytes
// read, as read_full reads: memory is `size` bytes, whatever the source holds past them. Sets
// `began`, when given, as ReadClock says; returns whether it read them all.
bool read_into(BlobSource& source, uint64_t size, std::string& bytes,
               ReadClock::time_point* began = nullptr);

// As read_source, without hashing, into `bytes` as read_into reads; `began`, when given, as
// read_into sets it.
SourceRead read_source_into(BlobSource& source, const SourceStamp& look, std::string& bytes,
                            ReadClock::time_point* began = nullptr);

// Reads the first `size` bytes of `source` in pieces through `buf`, hashing each piece and
// handing it to `encoder` (built for `size` bytes), and finishes the frame with the last one.
// Returns the digest of the bytes compressed, so that it names exactly what the frame holds,
// whatever the source held before. When the source ends before `size` bytes the frame is left
// unfinished and nullopt returned; the encoder is then done. Throws what the source and the
// encoder throw.
std::optional<Digest> encode_source(BlobSource& source, uint64_t size, std::span<char> buf,
                                    BlobEncoder& encoder);

// The first `size` bytes of `source` in memory, as read_into reads them; nullopt when it ended
// sooner.
std::optional<std::string> read_into_memory(BlobSource& source, uint64_t size);

// Reads `source` from its start to its end (a read that gives nothing) into `bytes`, in memory
// that grows as the content arrives: true once it ended; false, with `bytes` holding what was
// read, as soon as that is more than `most` bytes.
bool read_to_end_into(BlobSource& source, std::string& bytes, uint64_t most);

// Reads `source` on from byte `from` to its end in pieces through `buf`, handing each to `take`;
// returns where it ended. Throws SourceEndless once that is past kMostReadToEnd, and what the
// source and `take` throw.
uint64_t read_on_to_end(BlobSource& source, uint64_t from, std::span<char> buf,
                        const ByteSink& take);

}  // namespace qn
