#include "core/blob_encoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "core/pool_size.h"

namespace qn {
namespace {

// The most workers the library accepts for one context.
constexpr size_t kMostWorkers = 200;

// The parallel lane: one large blob at a time gets every thread the process may use, and the
// others wait for it rather than crawl along on one thread each. Its context (with workers,
// hundreds of megabytes) is made for one blob and freed at once, so memory held between calls
// stays bounded and a child made by fork() never inherits one whose threads it lacks. The
// turn is an atomic rather than a mutex so that a child forked while another thread held it
// can be handed a free lane.
std::atomic<int> lane_taken{0};

void reset_lane_in_child() { lane_taken.store(0, std::memory_order_relaxed); }

}  // namespace

BlobEncoder::LaneTurn::LaneTurn(uint64_t size) : held_(size >= kLaneFrom) {
  if (!held_) return;
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, reset_lane_in_child);
    return true;
  }();
  (void)registered;
  while (lane_taken.exchange(1, std::memory_order_acquire) != 0) {
    lane_taken.wait(1, std::memory_order_relaxed);
  }
}

BlobEncoder::LaneTurn::~LaneTurn() {
  if (!held_) return;
  lane_taken.store(0, std::memory_order_release);
  lane_taken.notify_one();
}

namespace {

CompressionContext context_for(const BlobEncoder::LaneTurn& turn) {
  if (!turn.held()) return CompressionContext::cached();
  // The thread that feeds the workers mostly waits for them, so it is not counted; with a
  // budget of one the blob is compressed on that thread alone.
  size_t budget = std::min(configured_pool_size(), kMostWorkers);
  return CompressionContext::parallel(budget > 1 ? static_cast<unsigned>(budget) : 0);
}

}  // namespace

BlobEncoder::BlobEncoder(uint64_t size, ByteSink out)
    : lane_(size),
      ctx_(context_for(lane_)),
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
