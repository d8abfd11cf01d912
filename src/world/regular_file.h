// Reading a file the capture's walk saw as a regular file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qn {

struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole contents of the regular file `name` in the directory open as `dir_fd` (`path` names
// it in errors), read through one descriptor with one read loop into a buffer sized from fstat.
// The open follows no symbolic link and does not block on a FIFO, and fstat must still find a
// regular file: a file swapped since the walk for a link (whose target could be any file) or
// for a FIFO (which could block forever) counts as vanished.
// Throws StoreError: io "IO error for operation on <path>: <ENOENT text>" when it vanished,
// io with the OS error when it cannot be opened or read.
FileBytes read_regular_file(int dir_fd, const std::string& name, const std::string& path);

// The StoreError::io text for an entry that cannot be examined: "IO error for operation on
// <path as lossy text>: <OS error text>".
std::string operation_error_text(std::string_view path, int err);

}  // namespace qn
