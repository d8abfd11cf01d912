#include "world/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

std::string operation_error_text(std::string_view path, std::string_view reason) {
  return "IO error for operation on " + lossy_utf8(path) + ": " + std::string(reason);
}

std::string operation_error_text(std::string_view path, int err) {
  return operation_error_text(path, os_error_text(err));
}

void throw_cannot_examine(std::string_view path, int err) {
  // ELOOP: a directory on the way is a link now; EXDEV: a lookup beneath the root found its way
  // out of it, a directory having moved meanwhile. Either way what the walk saw is gone.
  throw StoreError::io(operation_error_text(path, err == ELOOP || err == EXDEV ? ENOENT : err));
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
  uint64_t size = static_cast<uint64_t>(file.size);
  if (deferred && size >= kParallelFrom) {
    auto buf = std::make_unique_for_overwrite<char[]>(kHashPiece);
    FileSource source(file.fd.get());
    StoredBlob seen = hash_source(source, size, {buf.get(), kHashPiece});
    if (seen.size == size) {
      if (!store.has(seen.digest)) deferred->add(index, std::move(file.fd), seen);
      return seen;
    }
    // Cut while it was hashed: not a content it held. It is stored now, from its size anew.
    return store_open_file(file.fd.get(), std::nullopt, path, store);
  }
  return store_open_file(file.fd.get(), size, path, store);
}

StoredBlob store_open_file(int fd, std::optional<uint64_t> size, const std::string& path,
                           BlobStore& store, std::optional<StoredBlob> seen) {
  FileSource source(fd, size, std::move(seen));
  try {
    return store.put_from(source);
  } catch (const SourceUnsettled&) {
    throw StoreError::io(operation_error_text(path, SourceUnsettled::kText));
  }
}

}  // namespace qn
