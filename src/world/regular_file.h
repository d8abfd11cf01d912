// Reading a file the capture's walk saw as a regular file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/blob_store.h"
#include "core/unique_fd.h"

namespace qn {

class DeferredFiles;

// A regular file opened for reading, and its size as fstat gave it.
struct RegularFile {
  UniqueFd fd;
  off_t size;
};

// Opens the regular file `name` in the directory open as `dir_fd` for reading, following no
// symbolic link and without blocking on a FIFO; fstat must find a regular file. A file swapped
// for a link (whose target could be any file) or for a FIFO (which could block forever) counts
// as vanished. Throws StoreError: io "IO error for operation on <path>: <ENOENT text>" when it
// vanished, io with the OS error when it cannot be opened.
RegularFile open_regular_file(int dir_fd, const std::string& name, const std::string& path);

// Stores the contents of the regular file `name` in the directory open as `dir_fd` in `store`,
// read through one descriptor opened by open_regular_file, and returns their digest and size;
// `path` names it in errors. Throws open_regular_file's errors and store_open_file's.
// With `deferred`, a file large enough for parallel compression whose content the store lacks is
// only hashed and left there for entry `index`; the digest and size returned are those it had
// then. One found cut while it was hashed is stored at once.
StoredBlob store_regular_file(int dir_fd, const std::string& name, const std::string& path,
                              BlobStore& store, DeferredFiles* deferred = nullptr,
                              size_t index = 0);

// Stores the contents of the open regular file `fd` through the store's put_from, which reads
// it no further than the sizes it shows and never stores a read that found it cut (the file is
// never mapped: another process may truncate it at any moment). `size` is what fstat gave
// just now, if it did; `seen` is what hashing it whole gave, if it was. `path` names it in
// errors. Throws StoreError: io with the OS error when it cannot be read, io "IO error for
// operation on <path>: file kept changing while it was read" when it never held still, and the
// put's own error.
StoredBlob store_open_file(int fd, std::optional<uint64_t> size, const std::string& path,
                           BlobStore& store, std::optional<StoredBlob> seen = std::nullopt);

// The StoreError::io text for an entry that cannot be examined: "IO error for operation on
// <path as lossy text>: <reason>", the reason being the OS error text for `err`.
std::string operation_error_text(std::string_view path, std::string_view reason);
std::string operation_error_text(std::string_view path, int err);

// Throws StoreError::io with operation_error_text for `err`. ELOOP, a directory on the way that
// is a symbolic link now, and EXDEV, a lookup beneath the root that left it because a directory
// moved out meanwhile, are reported as ENOENT: what the walk saw there is gone.
[[noreturn]] void throw_cannot_examine(std::string_view path, int err);

}  // namespace qn
