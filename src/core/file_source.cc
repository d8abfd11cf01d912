/*
 * Reads an open file as a BlobSource through its descriptor: stamp_now takes an fstat look, and
 * read_at reads with pread at the offset asked, so rereading from the start never depends on the
 * descriptor's file offset.
 */
#include "core/file_source.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qn {

SourceStamp stamp_of(const struct stat& st) {
  return SourceStamp{static_cast<uint64_t>(st.st_size),
                     {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec},
                     static_cast<uint64_t>(st.st_blocks)};
}

SourceStamp FileSource::stamp_now() {
  // A look given at construction serves the first call only; exchange clears it, so every later
  // call asks fstat afresh.
  if (looked_) return *std::exchange(looked_, std::nullopt);
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw SourceError::from_errno(errno);
  return stamp_of(st);
}

size_t FileSource::read_at(uint64_t at, std::span<char> buf) {
  // The zero-length ask for offset 0 that begins each read returns here without touching the file.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw SourceError::from_errno(errno);
  }
}

}  // namespace qn
