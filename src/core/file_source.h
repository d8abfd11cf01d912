// An open file as a blob source.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>

#include "core/blob_streams.h"

namespace qn {

// What fstat's `st` shows of a file: its size and its modification and change times.
SourceStamp stamp_of(const struct stat& st);

// The file open as `fd`, read at explicit offsets, so that it can be read from its start again
// (it is never mapped: another process may truncate it at any moment). `looked` is a look fstat
// gave just now, if it did, which the next look takes instead of asking again; `seen` is what
// reading it whole gave, if it was; `sized` says whether its size is its length. The descriptor
// must outlive the source.
// Thread safety: one reader at a time.
class FileSource final : public BlobSource {
 public:
  explicit FileSource(int fd, std::optional<SourceStamp> looked = std::nullopt,
                      std::optional<SeenContent> seen = std::nullopt,
                      SizeIsLength sized = SizeIsLength::yes)
      : fd_(fd), looked_(looked), seen_(std::move(seen)), sized_(sized) {}
  std::optional<SeenContent> seen() const override { return seen_; }
  SizeIsLength size_is_length() const override { return sized_; }
  // Both throw SourceError with the OS error.
  SourceStamp stamp_now() override;
  size_t read_at(uint64_t at, std::span<char> buf) override;

 private:
  int fd_;
  std::optional<SourceStamp> looked_;
  std::optional<SeenContent> seen_;
  SizeIsLength sized_;
};

}  // namespace qn
