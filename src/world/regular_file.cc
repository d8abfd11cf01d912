#include "world/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>

#include "core/blob_encoder.h"
#include "core/file_source.h"
#include "core/source_passes.h"
#include "core/store_error.h"
#include "core/text.h"
#include "world/deferred_files.h"
#include "world/device_kinds.h"

namespace qn {
namespace {

// The pieces in which a large file is hashed.
constexpr size_t kHashPiece = 1u << 20;

// Runs `store_it`, which reads the file at `path` and stores it, and names the file in what it
// throws of the file's own: its reads failing or not settling, and memory running out while it
// is stored. The store's own errors pass unchanged.
StoredBlob naming_the_file(const std::string& path, const std::function<StoredBlob()>& store_it) {
  auto named = [&](std::string_view reason) {
    return StoreError::io(operation_error_text(path, reason));
  };
  try {
    return store_it();
  } catch (const SourceError& e) {
    throw named(e.inner());
  } catch (const MemoryExhausted& e) {
    throw named(e.inner());
  } catch (const std::bad_alloc&) {
    throw named(os_error_text(ENOMEM));
  }
}

// Hashes the large file `file`. A new content that held still meanwhile is left to `deferred`
// for entry `index`, and a known one taken as it is; any other is stored at once, the hashing
// counting as the put's first read.
StoredBlob hash_or_defer(RegularFile& file, BlobStore& store, DeferredFiles& deferred,
                         size_t index) {
  auto buf = std::make_unique_for_overwrite<char[]>(kHashPiece);
  FileSource source(file.fd.get());
  HashedRead first = read_source(source, file.stamp, {buf.get(), kHashPiece});
  std::optional<SeenContent> seen;
  if (first.whole()) seen = SeenContent{first.got(), first.before};
  if (first.held_still()) {
    if (!store.has(first.digest)) deferred.add(index, std::move(file.fd), *seen);
    return first.got();
  }
  FileSource changed(file.fd.get(), first.after, seen);
  return store.put_from(changed);
}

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
  if (::fstat(fd.get(), &st) != 0) throw StoreError::io(operation_error_text(path, errno));
  if (!S_ISREG(st.st_mode)) throw_cannot_examine(path, ENOENT);
  return RegularFile{std::move(fd), stamp_of(st), st.st_dev};
}

StoredBlob store_regular_file(int dir_fd, const std::string& name, const std::string& path,
                              BlobStore& store, DeviceKinds& devices, DeferredFiles* deferred,
                              size_t index) {
  RegularFile file = open_regular_file(dir_fd, name, path);
  if (devices.size_is_length(file.fd.get(), file.dev) == SizeIsLength::no) {
    FileSource source(file.fd.get(), std::nullopt, std::nullopt, SizeIsLength::no);
    return store_file(source, path, store);
  }
  if (deferred && file.stamp.size >= kParallelFrom) {
    return naming_the_file(path, [&] { return hash_or_defer(file, store, *deferred, index); });
  }
  FileSource source(file.fd.get(), file.stamp);
  return store_file(source, path, store);
}

StoredBlob store_file(FileSource& source, const std::string& path, BlobStore& store) {
  return naming_the_file(path, [&] { return store.put_from(source); });
}

}  // namespace qn
