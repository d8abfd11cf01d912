// An open file as a blob source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/blob_streams.h"

namespace qn {

// The file open as `fd`, read at explicit offsets, so that it can be read from its start again
// (it is never mapped: another process may truncate it at any moment). `size` is the size fstat
// gave just now, if it did, which the first read takes instead of asking again; `seen` is what
// hashing it whole gave, if it was. The descriptor must outlive the source.
// Thread safety: one reader at a time.
class FileSource final : public BlobSource {
 public:
  explicit FileSource(int fd, std::optional<uint64_t> size = std::nullopt,
                      std::optional<StoredBlob> seen = std::nullopt)
      : fd_(fd), size_(size), seen_(std::move(seen)) {}
  std::optional<StoredBlob> seen() const override { return seen_; }
  // Throws StoreError::io with the OS error.
  uint64_t size_now() override;
  size_t read_at(uint64_t at, std::span<char> buf) override;

 private:
  int fd_;
  std::optional<uint64_t> size_;
  std::optional<StoredBlob> seen_;
};

}  // namespace qn
