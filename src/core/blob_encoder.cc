#include "core/blob_encoder.h"

#include <algorithm>
#include <thread>

namespace qn {
namespace {

// Blobs this large are compressed in parallel jobs: one thread at level 19 manages well under
// 1 MB/s, which would make a large model delta cost a minute.
constexpr uint64_t kParallelFrom = 4u << 20;

// At most one parallel compression runs at a time: its workers already use every core, and each
// holds level-19 tables, so a context with workers costs several hundred megabytes. It is made
// for one blob and freed at once, which also means a child made by fork() never inherits one
// whose threads it lacks. A blob that finds it taken is compressed on its own thread.
std::mutex parallel_mutex;

std::unique_lock<std::mutex> parallel_turn(uint64_t size) {
  if (size < kParallelFrom) return {};
  return std::unique_lock<std::mutex>(parallel_mutex, std::try_to_lock);
}

CompressionContext context_for(const std::unique_lock<std::mutex>& parallel_turn) {
  if (!parallel_turn.owns_lock()) return CompressionContext::cached();
  unsigned cores = std::thread::hardware_concurrency();
  return CompressionContext::parallel(std::max(1u, std::min(8u, cores)));
}

}  // namespace

BlobEncoder::BlobEncoder(uint64_t size, ByteSink out)
    : parallel_turn_(parallel_turn(size)),
      ctx_(context_for(parallel_turn_)),
      out_(std::move(out)),
      // A small blob's whole frame fits a buffer of its bound; a large one passes through a
      // buffer that holds at least one compressed block.
      buf_size_(std::min<uint64_t>(ZSTD_compressBound(size), ZSTD_CStreamOutSize())) {
  // The size is pledged so that the tables fit the input, and it is written into the frame.
  check_zstd(ZSTD_CCtx_setPledgedSrcSize(ctx_.get(), size));
  buf_ = std::make_unique_for_overwrite<char[]>(buf_size_);
}

void BlobEncoder::add(std::string_view piece) { compress(piece, ZSTD_e_continue); }

void BlobEncoder::finish(std::string_view last) { compress(last, ZSTD_e_end); }

void BlobEncoder::compress(std::string_view piece, ZSTD_EndDirective mode) {
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buf_.get(), buf_size_, 0};
    size_t left = ZSTD_compressStream2(ctx_.get(), &out, &in, mode);
    check_zstd(left);
    if (out.pos > 0) out_(std::string_view(buf_.get(), out.pos));
    if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
  }
}

std::string encode_blob(std::string_view bytes) {
  std::string frame;
  BlobEncoder(bytes.size(), [&](std::string_view piece) { frame += piece; }).finish(bytes);
  return frame;
}

}  // namespace qn
