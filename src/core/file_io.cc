/*
 * POSIX file helpers that turn each failure into a StoreError carrying the errno text. Every
 * function taking a path first passes it through c_path, so a path with a NUL byte fails before
 * any system call. Writes loop until every byte is out; reads, syncs and pread-style calls retry
 * on EINTR. rename_if_absent uses the kernel's no-replace rename and falls back to claiming the
 * name with an empty directory where that is refused.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/store_error.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace qn {
namespace {

// Sync::data picks fdatasync and anything else fsync; callers skip this for Sync::no.
int sync_fd(int fd, Sync sync = Sync::yes) {
  return retry_on_eintr([&] { return sync == Sync::data ? ::fdatasync(fd) : ::fsync(fd); });
}

// Create or truncate for writing; O_CLOEXEC keeps the descriptor from leaking into child
// processes.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;

}  // namespace

std::string c_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // A NUL would silently cut the C string short and name a different file, so it is refused.
  if (s.find('\0') != std::string::npos) {
    throw StoreError::io("file name contained an unexpected NUL byte");
  }
  return s;
}

// Only ENOENT, a missing parent, leads up the tree. For /a/b/c with only /a present: mkdir c fails
// ENOENT, the recursion creates b, and the second mkdir of c succeeds and returns true.
bool create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::string p = c_path(path);
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  int err = errno;
  struct stat st;
  if (err != ENOENT) {
    // stat follows links, so a link to a directory also counts as an existing directory.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    throw StoreError::io_errno(err);
  }
  std::filesystem::path parent = path.parent_path();
  // With no parent left to create (the root, or a single relative name), the original ENOENT is
  // reported.
  if (parent == path || parent.empty()) throw StoreError::io_errno(err);
  // Its result is ignored: the parent may exist already or be made by another process meanwhile.
  create_dir_all(parent);
  if (::mkdir(p.c_str(), 0777) == 0) return true;
  err = errno;
  // Another process may have made `path` between the two mkdirs; a directory there still succeeds,
  // with false.
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  throw StoreError::io_errno(err);
}

WritableFile::WritableFile(const std::filesystem::path& path) {
  std::string p = c_path(path);
  fd_ = UniqueFd(::open(p.c_str(), kCreateFlags, 0666));
  if (!fd_.valid()) throw StoreError::io_errno(errno);
}

UniqueFd create_new_file(const std::filesystem::path& path, int access, int* error) {
  std::string p = c_path(path);
  UniqueFd fd(::open(p.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.valid()) return fd;
  // Only EEXIST and ENOENT go to `*error`; on success `*error` is left untouched.
  int err = errno;
  if (err != EEXIST && err != ENOENT) throw StoreError::io_errno(err);
  *error = err;
  return fd;
}

void write_all(int fd, std::string_view data) { write_all_at(fd, data, std::nullopt); }

void write_all_at(int fd, std::string_view data, std::optional<uint64_t> at) {
  size_t done = 0;
  while (done < data.size()) {
    const char* from = data.data() + done;
    size_t left = data.size() - done;
    // pwrite moves on by `done` from `at` each round, leaving the file offset alone; write
    // advances the file offset itself.
    ssize_t n =
        at ? ::pwrite(fd, from, left, static_cast<off_t>(*at + done)) : ::write(fd, from, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_errno(errno);
    }
    // A write of 0 bytes would otherwise loop for ever.
    if (n == 0) throw StoreError::io("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
}

void WritableFile::write(std::string_view data) { write_all(fd_.get(), data); }

std::string read_link_at(int dir_fd, const std::string& name, size_t size_hint) {
  std::optional<std::string> target = read_link_if_link(dir_fd, name, size_hint);
  // A name that is no link becomes an EINVAL io error.
  if (!target) throw StoreError::io_errno(EINVAL);
  return std::move(*target);
}

std::optional<std::string> read_link_if_link(int dir_fd, const std::string& name,
                                             size_t size_hint) {
  // One byte past the hint, at least 65 bytes: readlinkat truncates without saying so, so only a
  // result shorter than the buffer is known to be whole. With hint 10, a 65-byte target fills all
  // 65 and the buffer doubles to 130.
  std::string buf(std::max<size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf.data(), buf.size());
    // readlinkat's EINVAL means the name exists but is not a symbolic link.
    if (n < 0 && errno == EINVAL) return std::nullopt;
    if (n < 0) throw StoreError::io_errno(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // the target grew since lstat
  }
}

void WritableFile::close(Sync sync) {
  // A failed sync throws before the close is attempted here.
  if (sync != Sync::no && sync_fd(fd_.get(), sync) != 0) throw StoreError::io_errno(errno);
  if (fd_.close() != 0) throw StoreError::io_errno(errno);
}

ReadableFile::ReadableFile(const std::filesystem::path& path) {
  std::string p = c_path(path);
  // O_NONBLOCK keeps the open itself from waiting (a FIFO waits for a writer); for the regular
  // file that is all this reads, it changes nothing.
  fd_ = UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.valid()) throw StoreError::io_errno(errno);
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) throw StoreError::io_errno(errno);
  // The descriptor's own type: the file checked is the file read.
  if (!S_ISREG(st.st_mode)) throw StoreError::io(lossy_utf8(p) + " is not a regular file");
  // A negative st_size is clamped to 0.
  size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

size_t ReadableFile::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    // A short read is returned as it is; 0 means the end.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw StoreError::io_errno(errno);
  }
}

// The file is synced as `sync` asks before it is closed, so its contents are durable when this
// returns.
void write_file(const std::filesystem::path& path, std::string_view data, Sync sync) {
  WritableFile file(path);
  file.write(data);
  file.close(sync);
}

void sync_dir(const std::filesystem::path& dir) {
  std::string p = c_path(dir);
  // O_DIRECTORY makes the open fail for anything that is not a directory.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw StoreError::io_errno(errno);
  if (sync_fd(fd.get()) != 0) throw StoreError::io_errno(errno);
}

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string f = c_path(from), t = c_path(to);
  if (::rename(f.c_str(), t.c_str()) != 0) throw StoreError::io_errno(errno);
}

bool rename_if_absent(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string f = c_path(from), t = c_path(to);
  // RENAME_NOREPLACE makes the check and the rename one atomic step.
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // EINVAL and ENOSYS mean the flag is not supported; any other error is real.
  if (err != EINVAL && err != ENOSYS) throw StoreError::io_errno(err);
  // The filesystem (NFS, CephFS, many FUSE ones) or the kernel takes no rename flags. Claiming
  // the name with mkdir refuses whatever is there, a dangling link included; the rename then
  // replaces only that empty directory, or, if another process swapped it meanwhile, another
  // empty one: a non-empty one fails the rename.
  if (::mkdir(t.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    throw StoreError::io_errno(errno);
  }
  if (::rename(f.c_str(), t.c_str()) == 0) return true;
  err = errno;
  // Gone again only when it is still empty: what another process put there stays.
  ::rmdir(t.c_str());
  if (err == ENOTEMPTY || err == EEXIST) return false;
  throw StoreError::io_errno(err);
}

bool path_exists(const std::filesystem::path& path) {
  std::string p = c_path(path);
  struct stat st;
  // Any stat failure, permission denied included, counts as absent.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace qn
