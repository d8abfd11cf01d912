#include "core/file_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/store_error.h"

namespace qn {

uint64_t FileSource::size_now() {
  if (size_) return *std::exchange(size_, std::nullopt);
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw StoreError::io_errno(errno);
  return static_cast<uint64_t>(st.st_size);
}

size_t FileSource::read_at(uint64_t at, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw StoreError::io_errno(errno);
  }
}

}  // namespace qn
