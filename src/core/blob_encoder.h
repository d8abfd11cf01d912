// Writing the blob file encoding: exactly one Zstandard frame per blob, at level 19, with the
// content size pledged and recorded in the frame header, and no checksum.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/blob_streams.h"
#include "core/zstd_contexts.h"

namespace qn {

// Compresses `size` bytes, given in pieces, into one frame handed to `out` in pieces no larger
// than a fixed buffer. Blobs from a few megabytes on are compressed by several threads; the
// output is still one frame. Every method throws StoreError::io with the library's error name
// (also when the pieces do not add up to `size`); an encoder that threw is done.
// Thread safety: one owner at a time; any number of encoders may run at once.
class BlobEncoder {
 public:
  BlobEncoder(uint64_t size, ByteSink out);
  BlobEncoder(const BlobEncoder&) = delete;  // owns a compression context
  BlobEncoder& operator=(const BlobEncoder&) = delete;

  // The next piece of the content.
  void add(std::string_view piece);
  // The last piece; ends the frame.
  void finish(std::string_view last = {});

 private:
  void compress(std::string_view piece, ZSTD_EndDirective mode);

  std::unique_lock<std::mutex> parallel_turn_;
  CompressionContext ctx_;
  ByteSink out_;
  std::unique_ptr<char[]> buf_;
  size_t buf_size_;
};

// The whole frame of `bytes` in memory.
std::string encode_blob(std::string_view bytes);

}  // namespace qn
