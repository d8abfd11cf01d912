// The shapes in which a blob's contents move without a second full-size copy in memory: a
// source that can be read more than once, a sink that takes pieces, and caller-owned memory
// that a blob is decoded into.
#pragma once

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

// Content that can be read from its start more than once, such as an open file. It may change
// between reads and during them (another process writing the file): each read from the start
// asks size_now first and goes no further than that, and readers that need one consistent
// content check for the rest.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // The digest and size the content had when it was last read whole, when the source knows
  // them; a reader may use them instead of a first pass, but must still check what it reads.
  virtual std::optional<StoredBlob> seen() const { return std::nullopt; }
  // The content's size as of now (a file's, as fstat gives it), asked once at the start of each
  // read from offset 0. A read that then ends sooner found the content cut while it read.
  // Throws StoreError::io.
  virtual uint64_t size_now() = 0;
  // Copies up to `buf.size()` bytes from offset `at` into `buf`; returns how many, 0 at the end.
  // Throws StoreError::io.
  virtual size_t read_at(uint64_t at, std::span<char> buf) = 0;
};

// Thrown by a put whose source never held still long enough to be read whole twice alike. It is
// the io case, so callers that know the source by a name can say which.
class SourceUnsettled : public StoreError {
 public:
  SourceUnsettled() : StoreError(StoreErrorKind::Io, std::string(kText)) {}
  static constexpr std::string_view kText = "file kept changing while it was read";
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
