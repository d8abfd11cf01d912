#include "core/file_source.h"

#include <unistd.h>

#include <cerrno>

#include "core/store_error.h"

namespace qn {

size_t FileSource::read_at(uint64_t at, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw StoreError::io_errno(errno);
  }
}

}  // namespace qn
