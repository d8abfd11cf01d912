// Reading a file the capture's walk saw as a regular file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/blob_store.h"
#include "core/file_source.h"
#include "core/unique_fd.h"

namespace qn {

class DeferredFiles;
class DeviceKinds;

// A regular file opened for reading, the look fstat gave of it, and the device it lies on.
struct RegularFile {
  UniqueFd fd;
  SourceStamp stamp;
  dev_t dev;
};

// Opens the regular file `name` in the directory open as `dir_fd` for reading, following no
// symbolic link and without blocking on a FIFO; fstat must find a regular file. A file swapped
// for a link (whose target could be any file) or for a FIFO (which could block forever) counts
// as vanished. Throws StoreError: io "IO error for operation on <path>: <ENOENT text>" when it
// vanished, io with the OS error when it cannot be opened, and "IO error for operation on
// <path>: <OS error>" when fstat fails.
RegularFile open_regular_file(int dir_fd, const std::string& name, const std::string& path);

// Stores the contents of the regular file `name` in the directory open as `dir_fd` in `store`,
// read through one descriptor opened by open_regular_file, and returns their digest and size;
// `path` names it in errors, and `devices` tells whether its size is its length (when not, it
// is read to its end). Throws open_regular_file's errors and store_file's.
// With `deferred`, a file large enough for parallel compression whose content the store lacks is
// only hashed and left there for entry `index`; the digest and size returned are those it had
// then. One that changed while it was hashed is stored at once.
StoredBlob store_regular_file(int dir_fd, const std::string& name, const std::string& path,
                              BlobStore& store, DeviceKinds& devices,
                              DeferredFiles* deferred = nullptr, size_t index = 0);

// Stores the contents of the file `source` reads through the store's put_from, which stores only
// a content the file held (the file is never mapped: another process may truncate it at any
// moment). Throws StoreError: "IO error for operation on <path>: <reason>" when the file's own
// reads fail (with the OS error), when it never held still ("file kept changing while it was
// read"), when it has no end within the most read of a file whose size is not its length, and
// when memory runs out while it is stored; the put's own error otherwise.
StoredBlob store_file(FileSource& source, const std::string& path, BlobStore& store);

// The StoreError::io text for an entry that cannot be examined: "IO error for operation on
// <path as lossy text>: <reason>", the reason being the OS error text for `err`.
std::string operation_error_text(std::string_view path, std::string_view reason);
std::string operation_error_text(std::string_view path, int err);

// Throws StoreError::io with operation_error_text for `err`. ELOOP, a directory on the way that
// is a symbolic link now, and EXDEV, a lookup beneath the root that left it because a directory
// moved out meanwhile, are reported as ENOENT: what the walk saw there is gone.
[[noreturn]] void throw_cannot_examine(std::string_view path, int err);

}  // namespace qn
