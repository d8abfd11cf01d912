// The shapes in which a blob's contents move without a second full-size copy in memory: a
// source that can be read more than once, a sink that takes pieces, and caller-owned memory
// that a blob is decoded into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/store_error.h"

namespace qn {

// Takes bytes in pieces, in order.
using ByteSink = std::function<void(std::string_view piece)>;

// A stored content: its digest and its size in bytes.
struct StoredBlob {
  Digest digest;
  uint64_t size;
};

// What a look at a source shows: its size and, for a file, its modification and change times,
// which every write moves (a filesystem that keeps coarse times may not move them for a write
// within one tick of its clock), and the disk blocks it holds, which tell nothing of its content
// (filesystems allocate and trim them on their own) and so take no part in comparing looks. A
// source that keeps no times leaves them 0.
struct SourceStamp {
  uint64_t size = 0;
  std::array<int64_t, 4> times{};  // modification, then change: seconds and nanoseconds each
  uint64_t blocks = 0;             // of 512 bytes
  friend bool operator==(const SourceStamp& a, const SourceStamp& b) {
    return a.size == b.size && a.times == b.times;
  }
};

// Whether a source's size says where its content ends. Files of the kernel's pseudo filesystems
// (procfs, sysfs) make their content as they are read, whatever size fstat shows for them.
enum class SizeIsLength { yes, no };

// A content a source gave when read whole, and the look that read began with.
struct SeenContent {
  StoredBlob content;
  SourceStamp before;
};

// Content that can be read from its start more than once, such as an open file. It may change
// between reads and during them (another process writing the file): each read from the start of
// a source whose size is its length looks at it first and goes no further than the size that
// showed, and looks again once it has ended; readers that need one consistent content check for
// the rest. A source whose size is not its length is read to its end.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // What an earlier read of the whole content found, when the source knows it; a reader may
  // take it as its own first read, but must still check what it reads.
  virtual std::optional<SeenContent> seen() const { return std::nullopt; }
  virtual SizeIsLength size_is_length() const { return SizeIsLength::yes; }
  // A look at the source as of now (a file's fstat). Throws SourceError.
  virtual SourceStamp stamp_now() = 0;
  // Copies up to `buf.size()` bytes from offset `at` into `buf`; returns how many, 0 at the end.
  // Every read from the start asks for offset 0 first, even when it wants no bytes. Throws
  // SourceError.
  virtual size_t read_at(uint64_t at, std::span<char> buf) = 0;
};

// The most bytes read of a source whose size is not its length.
inline constexpr uint64_t kMostReadToEnd = uint64_t{64} << 20;

// An io error that belongs to the source being stored rather than to the store: a look or a
// read of it failed, or it would not give one content to store. Callers that know the source by
// a name say which.
class SourceError : public StoreError {
 public:
  explicit SourceError(std::string text) : StoreError(StoreErrorKind::Io, std::move(text)) {}
  // The error with the operating system's text for `err`.
  static SourceError from_errno(int err) { return SourceError(os_error_text(err)); }
};

// Thrown by a put whose source never held still long enough to be read whole alike twice.
class SourceUnsettled : public SourceError {
 public:
  SourceUnsettled() : SourceError(std::string(kText)) {}
  static constexpr std::string_view kText = "file kept changing while it was read";
};

// Thrown by a put whose source, its size not being its length, has no end within
// kMostReadToEnd bytes.
class SourceEndless : public SourceError {
 public:
  SourceEndless() : SourceError(std::string(kText)) {}
  static constexpr std::string_view kText =
      "file has no end within 64 MiB, the most read of a file whose size is not its length";
};

// Memory that a blob is decoded into, owned by the caller (a std::string, a Python bytes
// object). The decoder makes room for the size the blob declares, grows it geometrically when
// the blob does not declare one, and settles the final size at the end.
class BlobBuffer {
 public:
  virtual ~BlobBuffer() = default;
  // Room for `capacity` bytes in all, keeping the first `kept` bytes written so far. Throws
  // std::bad_alloc when that much cannot be had.
  virtual void reserve(size_t capacity, size_t kept) = 0;
  // Writable memory from byte `from` on, within the capacity; it may end before the capacity,
  // and is empty only when `from` is the capacity.
  virtual std::span<char> room(size_t from) = 0;
  // The content is the first `size` bytes (at most the capacity).
  virtual void finish(size_t size) = 0;
};

}  // namespace qn
