// When the reads of a source that another process may be writing have found a content to store.
//
// A content is stored when a read found it while the source's size and times held still (a
// quiet file: its first read), or when the source only grew while two reads found its first
// bytes alike (a log appended to). Once a source is found changing, it is read again and again,
// each read compared with a copy of the one before it: a read that held still and found what
// the read before it found, begun at least kConfirmAfter after it, settles that content. A file
// saved in place passes through states it holds for a moment (empty, part written), which the
// wait keeps from confirming each other. A source that keeps growing, its earlier bytes
// unchanged, over several such reads is a log: the content the read before the last one found
// is stored. Any other outcome is read again, a bounded number of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/blob_streams.h"
#include "core/source_passes.h"

namespace qn {

// How long after another a read must begin to confirm it.
inline constexpr std::chrono::milliseconds kConfirmAfter{10};

// Whether a source looked at as `to` has only grown since it looked as `from`, from some
// content: an empty content confirms nothing but another empty one.
inline bool only_grew(const SourceStamp& from, const SourceStamp& to) {
  return from.size > 0 && to.size > from.size;
}

// Whether a source looked at as `to` still holds, at its start, what it held when it looked as
// `from`, for all the looks tell: it held still, or only grew.
inline bool still_holds(const SourceStamp& from, const SourceStamp& to) {
  return to == from || only_grew(from, to);
}

// What one of the reads made while a source settles found: besides what any read finds, its
// time as ReadClock says, and whether it began with all the bytes the copy held before it (those
// of the read before it).
struct SettlingRead : SourceRead {
  ReadClock::time_point began;
  bool extends_copy;
};

// A copy of what the last settling read found, which the next one is compared with, and from
// which a settled content is stored.
class SettlingCopy {
 public:
  virtual ~SettlingCopy() = default;
  // Reads the first `look.size` bytes of the source (`look` just taken), comparing them with
  // the copy and leaving the copy holding what this read found; then looks again.
  virtual SettlingRead read(BlobSource& source, const SourceStamp& look) = 0;
  // Stores the copy's first `size` bytes.
  virtual StoredBlob store(uint64_t size) = 0;
};

// Reads `source` through `copy` until a content settles, and stores it. Throws SourceUnsettled
// after the most reads allowed, and what the source and the copy throw.
StoredBlob settle(BlobSource& source, SettlingCopy& copy);

// What the first reads of a content read into memory found.
struct FirstReads {
  // The bytes to store, when the reads settled them.
  std::optional<std::string> settled;
  // The first read.
  SourceRead first;
};

// Reads a content that `look` shows small enough for memory: once, and when the source only
// grew meanwhile, once more as many bytes, which must be alike. An empty content found while
// the source still holds disk blocks and changed in the last second (most often a truncation
// under way) does not settle.
FirstReads first_reads_in_memory(BlobSource& source, const SourceStamp& look);

// A settling copy in memory, for contents that fit there.
class MemoryCopy : public SettlingCopy {
 public:
  SettlingRead read(BlobSource& source, const SourceStamp& look) override;

 protected:
  // The copy's first `size` bytes.
  std::string_view bytes(uint64_t size) const;

 private:
  std::string copy_;
  std::string next_;
};

}  // namespace qn
