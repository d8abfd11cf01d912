#include "core/blob_encoder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "core/pool_size.h"

namespace qn {
namespace {

// The most workers the library accepts for one context.
constexpr size_t kMostWorkers = 200;

// Threads busy compressing large blobs, process-wide. A large blob waits until the threads it
// can use (one per parallel job, within the pool size) are free, rather than crawl along on
// one thread beside the others. Its context (with workers, hundreds of megabytes) is made for
// one blob and freed at once, so memory held between calls stays bounded and a child made by
// fork() never inherits one whose threads it lacks. The count is an atomic rather than guarded
// by a mutex so that a child forked while other threads held threads starts with none held.
std::atomic<size_t> threads_held{0};

void release_all_in_child() { threads_held.store(0, std::memory_order_relaxed); }

size_t threads_for(uint64_t size) {
  if (size < kParallelFrom) return 0;
  uint64_t jobs = (size + kParallelJobSize - 1) / kParallelJobSize;
  return static_cast<size_t>(std::min<uint64_t>({jobs, configured_pool_size(), kMostWorkers}));
}

}  // namespace

BlobEncoder::CompressionThreads::CompressionThreads(uint64_t size) : threads_(threads_for(size)) {
  if (threads_ == 0) return;
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, release_all_in_child);
    return true;
  }();
  (void)registered;
  // Never more than the pool size in all; a blob that wants all of it waits for an idle
  // machine.
  size_t budget = std::max(configured_pool_size(), threads_);
  size_t held = threads_held.load(std::memory_order_relaxed);
  for (;;) {
    if (held + threads_ <= budget) {
      if (threads_held.compare_exchange_weak(held, held + threads_, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    threads_held.wait(held, std::memory_order_relaxed);
    held = threads_held.load(std::memory_order_relaxed);
  }
}

BlobEncoder::CompressionThreads::~CompressionThreads() {
  if (threads_ == 0) return;
  threads_held.fetch_sub(threads_, std::memory_order_release);
  threads_held.notify_all();
}

namespace {

CompressionContext context_for(const BlobEncoder::CompressionThreads& turn) {
  switch (turn.threads()) {
    case 0:
      return CompressionContext::cached();
    case 1:
      // The thread that feeds the encoder compresses too.
      return CompressionContext::parallel(0);
    default:
      // The feeding thread mostly waits for the workers, so it is not counted.
      return CompressionContext::parallel(static_cast<unsigned>(turn.threads()));
  }
}

}  // namespace

BlobEncoder::BlobEncoder(uint64_t size, ByteSink out)
    : threads_held_(size),
      ctx_(context_for(threads_held_)),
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

}  // namespace qn
