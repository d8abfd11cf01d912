#include "world/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/store_error.h"
#include "core/text.h"
#include "world/unique_fd.h"

namespace qn {
namespace {

[[noreturn]] void vanished(const std::string& path) {
  throw StoreError::io(operation_error_text(path, ENOENT));
}

}  // namespace

std::string operation_error_text(std::string_view path, int err) {
  return "IO error for operation on " + lossy_utf8(path) + ": " + os_error_text(err);
}

FileBytes read_regular_file(int dir_fd, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    // ELOOP: now a symbolic link; ENXIO: now a socket.
    if (err == ELOOP || err == ENOENT || err == ENXIO) vanished(path);
    throw StoreError::io_errno(err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw StoreError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) vanished(path);
  // One byte of room past the expected end: the read that finds nothing more ends the loop
  // without a second buffer.
  size_t capacity = static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1;
  FileBytes out{std::make_unique_for_overwrite<char[]>(capacity), 0};
  for (;;) {
    if (out.size == capacity) {  // the file grew while being read
      capacity *= 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
    }
    ssize_t n = ::read(fd.get(), out.data.get() + out.size, capacity - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_errno(errno);
    }
    if (n == 0) return out;
    out.size += static_cast<size_t>(n);
  }
}

}  // namespace qn
