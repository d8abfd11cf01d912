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

// Blobs from this size on are compressed in the parallel lane: one thread at level 19 manages
// well under 1 MB/s, which would make a large model delta cost a minute.
inline constexpr uint64_t kLaneFrom = 4u << 20;

// Compresses `size` bytes, given in pieces, into one frame handed to `out` in pieces no larger
// than a fixed buffer. A blob from a few megabytes on waits for the process's one parallel lane
// and is compressed there by as many threads as configured_pool_size() allows; the output is
// still one frame. Every method throws StoreError::io with the library's error name
// (also when the pieces do not add up to `size`); an encoder that threw is done.
// Thread safety: one owner at a time; any number of encoders may run at once, those of large
// blobs one after another.
class BlobEncoder {
 public:
  // The parallel lane held for the encoder's life, when its blob is large.
  class LaneTurn {
   public:
    explicit LaneTurn(uint64_t size);
    LaneTurn(const LaneTurn&) = delete;  // one holder at a time
    LaneTurn& operator=(const LaneTurn&) = delete;
    ~LaneTurn();
    bool held() const { return held_; }

   private:
    bool held_;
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

  LaneTurn lane_;
  CompressionContext ctx_;
  ByteSink out_;
  std::unique_ptr<char[]> buf_;
  size_t buf_size_;
};

// The whole frame of `bytes` in memory.
std::string encode_blob(std::string_view bytes);

}  // namespace qn
