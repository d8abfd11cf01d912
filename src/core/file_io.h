// Thin POSIX file helpers: every failure becomes StoreError::io carrying the OS error text.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/unique_fd.h"

namespace qn {

// The path as a C string; throws StoreError::io "file name contained an unexpected NUL byte"
// when it holds a NUL character.
std::string c_path(const std::filesystem::path& path);

// Creates `path` and its missing parents (mode 0777 before the umask). An existing directory is
// fine; anything else in the way fails. Returns true when `path` itself was created.
bool create_dir_all(const std::filesystem::path& path);

// Calls `call` (a system call returning -1 with errno on failure) again while it is interrupted
// by a signal (EINTR); returns its last result.
template <class F>
auto retry_on_eintr(F&& call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Writes all of `data` to `fd`; a write that makes no progress fails with "failed to write
// whole buffer".
void write_all(int fd, std::string_view data);
// As write_all, at offset `at` of the file when given (the file offset stays where it was).
void write_all_at(int fd, std::string_view data, std::optional<uint64_t> at);

// The target of the symbolic link `name` in the directory `dir_fd`, whole even when it grew
// past `size_hint` (the size lstat gave) meanwhile. Throws StoreError::io.
std::string read_link_at(int dir_fd, const std::string& name, size_t size_hint = 0);
// As read_link_at, but nullopt where `name` is no symbolic link (any more): readlink's EINVAL.
std::optional<std::string> read_link_if_link(int dir_fd, const std::string& name,
                                             size_t size_hint = 0);

// yes forces a file's contents and all its metadata to stable storage; data forces the contents
// and what reading them back needs (its size), not its times.
enum class Sync { no, yes, data };

// A file created at `path` by this call (O_EXCL: an existing name, whoever holds it, is never
// opened; mode 0666 before the umask), open for `access` (O_WRONLY or O_RDWR); or an invalid
// descriptor with `*error` set to EEXIST when the name is taken or ENOENT when its directory does
// not exist. Other failures throw.
UniqueFd create_new_file(const std::filesystem::path& path, int access, int* error);

// A file opened for writing (created or truncated, mode 0666 before the umask), written in
// pieces. Thread safety: one owner at a time.
class WritableFile {
 public:
  explicit WritableFile(const std::filesystem::path& path);
  // A file already open for writing.
  explicit WritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  // Writes all of `data`; a write that makes no progress fails with "failed to write whole
  // buffer".
  void write(std::string_view data);
  // Forces the contents to stable storage as `sync` asks; then closes, reporting the
  // close's own error, which for some filesystems is a write error.
  void close(Sync sync);

 private:
  UniqueFd fd_;
};

// A regular file opened for reading, read in pieces. Thread safety: one owner at a time.
class ReadableFile {
 public:
  // Follows symbolic links. The open never waits (a FIFO without a writer, a device), and
  // anything but a regular file is refused with "<path> is not a regular file".
  explicit ReadableFile(const std::filesystem::path& path);

  // The size fstat gave when the file was opened.
  uint64_t size() const { return size_; }
  // Reads the next bytes into `buf`; returns how many, 0 at the end.
  size_t read(std::span<char> buf);

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
};

// Writes `data` to a new file (create or truncate, mode 0666 before the umask). With
// Sync::yes the contents are forced to stable storage before the file is closed. On failure the
// file is left on disk.
void write_file(const std::filesystem::path& path, std::string_view data, Sync sync);

// Flushes a directory's entries (a rename or create inside it) to stable storage.
void sync_dir(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing `to` atomically.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` unless something exists at `to`, a dangling link or an empty directory
// included: returns false then, and nothing has changed. Where the filesystem cannot rename
// without replacing, `to` is first made as an empty directory, which the rename replaces.
bool rename_if_absent(const std::filesystem::path& from, const std::filesystem::path& to);

// True when a status query following symbolic links succeeds (a NUL in the path throws, as for
// every other operation here).
bool path_exists(const std::filesystem::path& path);

}  // namespace qn
