#include "core/blob_decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "core/store_error.h"
#include "core/zstd_contexts.h"

namespace qn {
namespace {

// The longest frame header; a frame's declared content size can be read once this many of its
// bytes are at hand.
constexpr size_t kFrameHeaderMax = 18;
// Compressed bytes read at a time. A frame no longer than this is decoded in one pass, straight
// into its destination when that has room for the whole content.
constexpr size_t kReadChunk = 1u << 20;
// The first capacity for content whose size no frame declares; it doubles from there.
constexpr size_t kFirstGuess = 64u << 10;
// Every block of a frame takes at least this many bytes (its header) and yields at most
// ZSTD_BLOCKSIZE_MAX bytes of content.
constexpr uint64_t kBlockHeaderSize = 3;

// The most content that `bytes` bytes of frames can yield, whatever their headers declare.
uint64_t most_content(uint64_t bytes) {
  uint64_t blocks = bytes / kBlockHeaderSize;
  if (blocks > std::numeric_limits<uint64_t>::max() / ZSTD_BLOCKSIZE_MAX) {
    return std::numeric_limits<uint64_t>::max();
  }
  return blocks * ZSTD_BLOCKSIZE_MAX;
}

size_t doubled(size_t n) { return n > std::numeric_limits<size_t>::max() / 2 ? n : n * 2; }

StoreError corrupt() { return StoreError::io(ZSTD_getErrorString(ZSTD_error_corruption_detected)); }

std::optional<uint64_t> declared_size(std::string_view frame_start) {
  unsigned long long size = ZSTD_getFrameContentSize(frame_start.data(), frame_start.size());
  // An unreadable header is left for the decoder to report.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

// Where decoded content goes.
class DecodeTarget {
 public:
  virtual ~DecodeTarget() = default;
  // A frame begins that declares `size` bytes of content (nullopt: it declares none).
  virtual void begin_frame(std::optional<uint64_t> size) = 0;
  // Where the next decoded bytes go; never empty.
  virtual std::span<char> room() = 0;
  // The first `n` bytes of the last room now hold decoded content.
  virtual void filled(size_t n) = 0;
  // Every frame is decoded.
  virtual void end() = 0;
};

// Contiguous memory for the sizes the frames declare in all: exactly the first frame's (the
// store writes one frame per blob), then grown geometrically, so that many frames cost no more
// than one. Content beyond the declared total is caught by offering a one-byte probe once it is
// reached; content short of it by the library at the frame's end, and by the total at the end.
class BufferTarget final : public DecodeTarget {
 public:
  explicit BufferTarget(BlobBuffer& buffer) : buffer_(buffer) {}

  void begin_frame(std::optional<uint64_t> size) override {
    if (!size || !declared_) {
      declared_.reset();
      return;
    }
    if (*size > std::numeric_limits<size_t>::max() - *declared_) throw std::bad_alloc();
    *declared_ += *size;
    if (*declared_ > capacity_) {
      grow_to(capacity_ == 0 ? *declared_ : std::max(*declared_, doubled(capacity_)));
    }
  }

  std::span<char> room() override {
    in_probe_ = declared_ && written_ == *declared_;
    if (in_probe_) return probe_;
    if (written_ == capacity_) grow_to(std::max(kFirstGuess, doubled(capacity_)));
    std::span<char> room = buffer_.room(written_);
    return declared_ ? room.first(std::min(room.size(), *declared_ - written_)) : room;
  }

  void filled(size_t n) override {
    if (in_probe_) {
      if (n > 0) throw corrupt();
      return;
    }
    written_ += n;
  }

  void end() override {
    if (declared_ && written_ != *declared_) throw corrupt();
    buffer_.finish(written_);
  }

 private:
  void grow_to(size_t capacity) {
    buffer_.reserve(capacity, written_);
    capacity_ = capacity;
  }

  BlobBuffer& buffer_;
  // The sizes declared so far, added up; nullopt once a frame declared none.
  std::optional<size_t> declared_ = 0;
  size_t capacity_ = 0;
  size_t written_ = 0;
  char probe_[1];
  bool in_probe_ = false;
};

// A fixed buffer passed on to a sink after every decoding step. The library itself checks each
// frame's content against its declared size at the frame's end.
class SinkTarget final : public DecodeTarget {
 public:
  explicit SinkTarget(const ByteSink& sink)
      : sink_(sink),
        size_(ZSTD_DStreamOutSize()),
        buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

  void begin_frame(std::optional<uint64_t>) override {}
  std::span<char> room() override { return {buf_.get(), size_}; }
  void filled(size_t n) override {
    if (n > 0) sink_(std::string_view(buf_.get(), n));
  }
  void end() override {}

 private:
  const ByteSink& sink_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
};

// The compressed bytes of a blob file, read through a fixed buffer.
class FileInput {
 public:
  explicit FileInput(ReadableFile& file)
      : file_(file),
        size_(std::clamp<uint64_t>(file.size(), kFrameHeaderMax, kReadChunk)),
        buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

  // Read and not yet consumed.
  std::string_view pending() const { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    consumed_ += n;
  }
  // The file's bytes from the first pending one to its end, by the size it had when opened.
  uint64_t left() const { return file_.size() > consumed_ ? file_.size() - consumed_ : 0; }

  // Reads on until at least `want` bytes (at most the buffer's size) are pending or the file
  // has ended; false when nothing is pending.
  bool fill(size_t want) {
    if (end_ - begin_ < want) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      while (end_ < want && !ended_) {
        size_t n = file_.read({buf_.get() + end_, size_ - end_});
        ended_ = n == 0;
        end_ += n;
      }
    }
    return end_ > begin_;
  }

 private:
  ReadableFile& file_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
  bool ended_ = false;
};

// The size the frame starting the pending input declares, when it declares one. A size beyond
// what the rest of the file can yield is refused as corrupt before any memory is set aside for
// it: otherwise a few bytes could ask for any amount.
std::optional<uint64_t> frame_size(const FileInput& in) {
  std::optional<uint64_t> size = declared_size(in.pending());
  if (size && *size > most_content(in.left())) throw corrupt();
  return size;
}

Digest decode(ReadableFile& file, DecodeTarget& out) {
  DecompressionContext ctx;
  FileInput in(file);
  DigestStream digest;
  if (!in.fill(kFrameHeaderMax)) throw StoreError::io("incomplete frame");
  out.begin_frame(frame_size(in));
  for (;;) {
    std::span<char> room = out.room();
    ZSTD_outBuffer ob{room.data(), room.size(), 0};
    ZSTD_inBuffer ib{in.pending().data(), in.pending().size(), 0};
    size_t rc = ZSTD_decompressStream(ctx.get(), &ob, &ib);
    in.consume(ib.pos);
    if (ZSTD_isError(rc)) {
      // Room of at least the declared size is too small only for content that outgrows it.
      if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall) throw corrupt();
      check_zstd(rc);
    }
    out.filled(ob.pos);
    digest.update(std::string_view(room.data(), ob.pos));
    if (rc == 0) {
      // A frame ended; whatever follows must be another frame.
      if (!in.fill(kFrameHeaderMax)) break;
      ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
      out.begin_frame(frame_size(in));
    } else if (ib.pos == ib.size && ob.pos < ob.size && !in.fill(1)) {
      // The frame wants more input than the file holds.
      throw StoreError::io("incomplete frame");
    }
  }
  out.end();
  return digest.finish();
}

}  // namespace

Digest decode_blob(ReadableFile& file, BlobBuffer& out) {
  BufferTarget target(out);
  return decode(file, target);
}

Digest decode_blob(ReadableFile& file, const ByteSink& sink) {
  SinkTarget target(sink);
  return decode(file, target);
}

}  // namespace qn
