#include "core/zstd_contexts.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include <zstd_errors.h>

#include "core/store_error.h"

namespace qn {
namespace {

constexpr int kLevel = 19;

// Each job of a parallel compression re-reads only an eighth of the window before it (the
// default is the whole window, which triples the work); that costs about 1% in size.
constexpr int kOverlapLog = 6;

// The most a kept context may hold. With the size pledged, level 19 sizes its tables to the
// blob: a context stays under this limit for blobs up to about 256 KiB (most source files, for
// which setting up a context would cost as much as compressing), and a larger blob's tens of
// megabytes are given back as soon as it is written.
constexpr size_t kKeptBytesMax = 8u << 20;
// Contexts kept of each kind, whatever the number of threads that use them.
constexpr size_t kKeptContexts = 8;

// Slots taken and filled with atomic exchanges: a child made by fork() while another thread
// held a lock would find it locked forever, while a slot is never left half-changed.
template <class Ctx, size_t (*kSizeOf)(const Ctx*), size_t (*kFree)(Ctx*)>
class ContextCache {
 public:
  ContextCache() = default;
  ContextCache(const ContextCache&) = delete;  // owns the contexts in its slots
  ContextCache& operator=(const ContextCache&) = delete;
  ~ContextCache() {
    for (auto& slot : slots_) kFree(slot.exchange(nullptr));
  }

  // A kept context, or nullptr when none is free.
  Ctx* take() {
    for (auto& slot : slots_) {
      if (Ctx* ctx = slot.exchange(nullptr, std::memory_order_acquire)) return ctx;
    }
    return nullptr;
  }

  // Keeps `ctx` when it is small enough and a slot is free; frees it otherwise.
  void give_back(Ctx* ctx) {
    if (kSizeOf(ctx) <= kKeptBytesMax) {
      for (auto& slot : slots_) {
        Ctx* empty = nullptr;
        if (slot.compare_exchange_strong(empty, ctx, std::memory_order_release,
                                         std::memory_order_relaxed)) {
          return;
        }
      }
    }
    kFree(ctx);
  }

 private:
  std::array<std::atomic<Ctx*>, kKeptContexts> slots_{};
};

using CompressionCache = ContextCache<ZSTD_CCtx, ZSTD_sizeof_CCtx, ZSTD_freeCCtx>;
using DecompressionCache = ContextCache<ZSTD_DCtx, ZSTD_sizeof_DCtx, ZSTD_freeDCtx>;

CompressionCache& compression_cache() {
  static CompressionCache cache;
  return cache;
}

DecompressionCache& decompression_cache() {
  static DecompressionCache cache;
  return cache;
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

ZSTD_CCtx* new_compression_context(unsigned workers) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) throw std::bad_alloc();
  check_zstd(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kLevel));
  check_zstd(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 0));
  // A library built without thread support refuses workers; it then compresses on this thread.
  if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers,
                                                          static_cast<int>(workers)))) {
    check_zstd(
        ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_jobSize, static_cast<int>(kParallelJobSize)));
    check_zstd(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_overlapLog, kOverlapLog));
  }
  return ctx.release();
}

}  // namespace

void check_zstd(size_t rc) {
  if (!ZSTD_isError(rc)) return;
  if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) {
    throw MemoryExhausted(ZSTD_getErrorName(rc));
  }
  throw StoreError::io(ZSTD_getErrorName(rc));
}

CompressionContext CompressionContext::cached() {
  CompressionContext lease(compression_cache().take(), true);
  if (lease.ctx_) {
    check_zstd(ZSTD_CCtx_reset(lease.ctx_, ZSTD_reset_session_only));
  } else {
    lease.ctx_ = new_compression_context(0);
  }
  return lease;
}

CompressionContext CompressionContext::parallel(unsigned workers) {
  return CompressionContext(new_compression_context(workers), false);
}

CompressionContext::CompressionContext(CompressionContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), keep_(other.keep_) {}

CompressionContext::~CompressionContext() {
  if (!ctx_) return;
  if (keep_) {
    compression_cache().give_back(ctx_);
  } else {
    ZSTD_freeCCtx(ctx_);
  }
}

DecompressionContext::DecompressionContext() : ctx_(decompression_cache().take()) {
  if (!ctx_) {
    ctx_ = ZSTD_createDCtx();
    if (!ctx_) throw std::bad_alloc();
  }
  // Only a bad argument makes a reset fail; the context is fine either way.
  ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
}

DecompressionContext::~DecompressionContext() { decompression_cache().give_back(ctx_); }

}  // namespace qn
