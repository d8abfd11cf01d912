// zstd contexts lent out for one blob at a time. Contexts are kept between blobs in a small
// process-wide cache, because a level-19 context is costly to set up; a context that grew past
// a fixed size during its blob is freed instead of kept. So what stays allocated between calls
// is bounded by a constant (a few contexts of at most that size), whatever the number of
// threads. Thread safety: the cache may be used from any number of threads at once; each lease
// has one owner.
#pragma once

#include <zstd.h>

namespace qn {

// A parallel compression cuts its input into jobs of this size; more workers than jobs idle.
inline constexpr size_t kParallelJobSize = 2u << 20;

// A compression context for one frame: level 19, no checksum, the library's defaults for
// everything else (so a pledged size is written into the frame header).
class CompressionContext {
 public:
  // A context from the cache, or a new one; its session is reset.
  static CompressionContext cached();
  // A new context whose compression runs on `workers` threads (none when the library was built
  // without thread support); freed after use, never cached.
  static CompressionContext parallel(unsigned workers);

  CompressionContext(CompressionContext&& other) noexcept;
  CompressionContext(const CompressionContext&) = delete;  // one owner per context
  CompressionContext& operator=(const CompressionContext&) = delete;
  CompressionContext& operator=(CompressionContext&&) = delete;
  ~CompressionContext();

  ZSTD_CCtx* get() const { return ctx_; }

 private:
  CompressionContext(ZSTD_CCtx* ctx, bool keep) : ctx_(ctx), keep_(keep) {}
  ZSTD_CCtx* ctx_;
  bool keep_;
};

// A decompression context with the library's defaults, from the cache or new, its session
// reset; returned to the cache (or freed when it grew too large) when dropped.
class DecompressionContext {
 public:
  DecompressionContext();
  DecompressionContext(const DecompressionContext&) = delete;  // one owner per context
  DecompressionContext& operator=(const DecompressionContext&) = delete;
  ~DecompressionContext();

  ZSTD_DCtx* get() const { return ctx_; }

 private:
  ZSTD_DCtx* ctx_;
};

// Throws StoreError::io with the library's error name when `rc` is an error code, as
// MemoryExhausted when the library ran out of memory.
void check_zstd(size_t rc);

}  // namespace qn
