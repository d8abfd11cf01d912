#include "core/blob_codec.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/store_error.h"

namespace qn {
namespace {

constexpr int kLevel = 19;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

void check(size_t rc) {
  if (ZSTD_isError(rc)) throw StoreError::io(ZSTD_getErrorName(rc));
}

// Blobs this large are compressed in parallel jobs: one thread at level 19 manages well under
// 1 MB/s, which would make a large model delta cost a minute. The output is still one frame.
// Each job re-reads only an eighth of the window before it (the default is the whole window,
// which triples the work); that costs about 1% in size.
constexpr size_t kParallelFrom = 4u << 20;
constexpr int kJobSize = 2 << 20;
constexpr int kOverlapLog = 6;

std::unique_ptr<ZSTD_CCtx, CCtxFree> make_cctx(unsigned workers) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) throw std::bad_alloc();
  check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kLevel));
  check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 0));
  // The size is pledged so that the tables fit the input, but it is kept out of the frame.
  check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0));
  // A library built without thread support refuses workers; it then compresses on this thread.
  if (workers > 0 &&
      !ZSTD_isError(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, static_cast<int>(workers)))) {
    check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_jobSize, kJobSize));
    check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_overlapLog, kOverlapLog));
  }
  return ctx;
}

// One serial context per thread, reused across blobs: a level-19 context costs tens of megabytes
// of tables, which a fresh context per blob would allocate and clear every time.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx;
  if (!ctx) ctx = make_cctx(0);
  return ctx.get();
}

// At most one parallel compression runs at a time: its workers already use every core, and each
// holds level-19 tables, so a context with workers costs several hundred megabytes. It is made
// for one blob and freed at once, which also means a child made by fork() never inherits one
// whose threads it lacks. A thread that finds it taken compresses on its own.
std::mutex parallel_mutex;

std::string compress(ZSTD_CCtx* c, std::string_view bytes) {
  check(ZSTD_CCtx_reset(c, ZSTD_reset_session_only));
  check(ZSTD_CCtx_setPledgedSrcSize(c, bytes.size()));
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{bytes.data(), bytes.size(), 0};
  size_t left;
  do {
    left = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      // Leave the context clean for the next blob on this thread.
      ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
      check(left);
    }
  } while (left != 0);
  out.resize(ob.pos);
  return out;
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx;
  if (!ctx) {
    ctx.reset(ZSTD_createDCtx());
    if (!ctx) throw std::bad_alloc();
  }
  return ctx.get();
}

}  // namespace

std::string encode_blob(std::string_view bytes) {
  if (bytes.size() >= kParallelFrom) {
    std::unique_lock lock(parallel_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      auto ctx = make_cctx(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
      return compress(ctx.get(), bytes);
    }
  }
  return compress(thread_cctx(), bytes);
}

std::string decode_blob(std::string_view file) {
  if (file.empty()) throw StoreError::io("incomplete frame");
  ZSTD_DCtx* d = thread_dctx();
  check(ZSTD_DCtx_reset(d, ZSTD_reset_session_only));
  std::string out(file.size() < 16384 ? 65536 : file.size() * 4, '\0');
  size_t written = 0;
  ZSTD_inBuffer ib{file.data(), file.size(), 0};
  size_t rc = 0;
  for (;;) {
    if (written == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer ob{out.data(), out.size(), written};
    rc = ZSTD_decompressStream(d, &ob, &ib);
    if (ZSTD_isError(rc)) {
      ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
      check(rc);
    }
    written = ob.pos;
    if (rc == 0) {
      // A frame ended; if input remains it must be the next frame.
      if (ib.pos == ib.size) break;
      check(ZSTD_DCtx_reset(d, ZSTD_reset_session_only));
      continue;
    }
    // Input used up, output not full, frame not finished: the file ends inside a frame.
    if (ib.pos == ib.size && ob.pos < ob.size) break;
  }
  if (rc != 0) {
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    throw StoreError::io("incomplete frame");
  }
  out.resize(written);
  return out;
}

}  // namespace qn
