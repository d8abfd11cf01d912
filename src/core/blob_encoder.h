// Writing the blob file encoding: exactly one Zstandard frame per blob, at level 19, with the
// content size pledged and recorded in the frame header, and no checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/blob_streams.h"
#include "core/zstd_contexts.h"

namespace qn {

// Blobs from this size on are compressed by several threads: one thread at level 19 manages
// well under 1 MB/s, which would make a large model delta cost a minute.
inline constexpr uint64_t kParallelFrom = 4u << 20;

// Compresses `size` bytes, given in pieces, into one frame handed to `out` in pieces no larger
// than a fixed buffer. A blob from a few megabytes on is compressed by one thread per parallel
// job, and waits until that many are free: large blobs being compressed together never use
// more threads than configured_pool_size(). The output is still one frame. Every method throws
// StoreError::io with the library's error name (also when the pieces do not add up to `size`);
// an encoder that threw is done.
// Thread safety: one owner at a time; any number of encoders may run at once.
class BlobEncoder {
 public:
  // The compression threads a large blob holds for the encoder's life (none for a small one).
  class CompressionThreads {
   public:
    explicit CompressionThreads(uint64_t size);
    CompressionThreads(const CompressionThreads&) = delete;  // one holder of its threads
    CompressionThreads& operator=(const CompressionThreads&) = delete;
    ~CompressionThreads();
    size_t threads() const { return threads_; }

   private:
    size_t threads_;
  };

  BlobEncoder(uint64_t size, ByteSink out);
  BlobEncoder(const BlobEncoder&) = delete;  // owns a compression context
  BlobEncoder& operator=(const BlobEncoder&) = delete;

  // The next piece of the content.
  void add(std::string_view piece);
  // The last piece; ends the frame.
  void finish(std::string_view last = {});

 private:
  void compress(std::string_view piece, ZSTD_EndDirective mode);

  CompressionThreads threads_held_;
  CompressionContext ctx_;
  ByteSink out_;
  std::unique_ptr<char[]> buf_;
  size_t buf_size_;
};

}  // namespace qn
