// An open file as a blob source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/blob_streams.h"

namespace qn {

// The file open as `fd`, read at explicit offsets, so that it can be read from its start again
// (it is never mapped: another process may truncate it at any moment). `seen` is what hashing
// it whole gave, if it was. The descriptor must outlive the source.
// Thread safety: one reader at a time.
class FileSource final : public BlobSource {
 public:
  explicit FileSource(int fd, std::optional<StoredBlob> seen = std::nullopt)
      : fd_(fd), seen_(std::move(seen)) {}
  std::optional<StoredBlob> seen() const override { return seen_; }
  // Throws StoreError::io with the OS error.
  size_t read_at(uint64_t at, std::span<char> buf) override;

 private:
  int fd_;
  std::optional<StoredBlob> seen_;
};

}  // namespace qn
