#include "world/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/blob_encoder.h"
#include "core/file_source.h"
#include "core/source_passes.h"
#include "core/store_error.h"
#include "core/text.h"
#include "world/deferred_files.h"

namespace qn {
namespace {

// The pieces in which a large file is hashed.
constexpr size_t kHashPiece = 1u << 20;

// The digest and size of the file's contents as they are now.
StoredBlob hash_file(int fd) {
  auto buf = std::make_unique_for_overwrite<char[]>(kHashPiece);
  FileSource source(fd);
  return hash_source(source, {buf.get(), kHashPiece});
}

}  // namespace

std::string operation_error_text(std::string_view path, int err) {
  return "IO error for operation on " + lossy_utf8(path) + ": " + os_error_text(err);
}

void throw_cannot_examine(std::string_view path, int err) {
  throw StoreError::io(operation_error_text(path, err == ELOOP ? ENOENT : err));
}

RegularFile open_regular_file(int dir_fd, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    // ELOOP: now a symbolic link; ENXIO: now a socket.
    if (err == ELOOP || err == ENOENT || err == ENXIO) throw_cannot_examine(path, ENOENT);
    throw StoreError::io_errno(err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw StoreError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) throw_cannot_examine(path, ENOENT);
  return RegularFile{std::move(fd), st.st_size};
}

StoredBlob store_regular_file(int dir_fd, const std::string& name, const std::string& path,
                              BlobStore& store, DeferredFiles* deferred, size_t index) {
  RegularFile file = open_regular_file(dir_fd, name, path);
  if (deferred && static_cast<uint64_t>(file.size) >= kParallelFrom) {
    StoredBlob seen = hash_file(file.fd.get());
    if (!store.has(seen.digest)) deferred->add(index, std::move(file.fd), seen);
    return seen;
  }
  return store_open_file(file.fd.get(), file.size, store);
}

namespace {

// Files from this size on are stored from a source read in pieces rather than from one copy in
// memory; below it, a second read of the file would cost more than the copy.
constexpr off_t kReadInPiecesFrom = 1 << 20;

struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole contents in one buffer sized from `size`, as fstat gave it.
FileBytes read_whole(int fd, off_t size) {
  // One byte of room past the expected end: the read that finds nothing more ends the loop
  // without a second buffer.
  size_t capacity = static_cast<size_t>(std::max<off_t>(size, 0)) + 1;
  FileBytes out{std::make_unique_for_overwrite<char[]>(capacity), 0};
  for (;;) {
    if (out.size == capacity) {  // the file grew while being read
      capacity *= 2;
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
    }
    ssize_t n = ::read(fd, out.data.get() + out.size, capacity - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_errno(errno);
    }
    if (n == 0) return out;
    out.size += static_cast<size_t>(n);
  }
}

}  // namespace

StoredBlob store_file_source(int fd, BlobStore& store, std::optional<StoredBlob> seen) {
  FileSource source(fd, std::move(seen));
  return store.put_from(source);
}

StoredBlob store_open_file(int fd, off_t size, BlobStore& store) {
  if (size >= kReadInPiecesFrom) return store_file_source(fd, store);
  FileBytes bytes = read_whole(fd, size);
  return StoredBlob{store.put(bytes.view()), bytes.size};
}

}  // namespace qn
