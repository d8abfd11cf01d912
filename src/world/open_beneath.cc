#include "world/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

namespace qn {
namespace {

// Set once the kernel has answered ENOSYS; a process keeps its kernel.
std::atomic<bool> g_without_openat2{false};

int try_openat2(int dir_fd, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
    // EAGAIN: a rename elsewhere on the filesystem raced the lookup; it is safe to repeat.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

bool is_link_at(int at, const std::string& name) {
  struct stat st;
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One name below `at`, opened as openat2 with RESOLVE_NO_SYMLINKS would: a link fails with ELOOP
// unless O_PATH | O_NOFOLLOW asks for the link itself. openat alone would open a link with
// O_PATH, and report one as ENOTDIR with O_DIRECTORY.
UniqueFd open_one(int at, const std::string& name, int flags) {
  UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW));
  if ((flags & (O_PATH | O_NOFOLLOW)) == (O_PATH | O_NOFOLLOW)) return fd;
  if (fd.valid()) {
    struct stat st;
    if ((flags & O_PATH) != 0 && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      fd.reset();
      errno = ELOOP;
    }
  } else if (errno == ENOTDIR && is_link_at(at, name)) {
    errno = ELOOP;
  }
  return fd;
}

UniqueFd walk_names(int dir_fd, std::string_view rel, int flags) {
  UniqueFd current;
  int at = dir_fd;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string name(rel.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return open_one(at, name, flags);
    current = open_one(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!current.valid()) return current;
    at = current.get();
    start = slash + 1;
  }
}

}  // namespace

UniqueFd open_beneath(int dir_fd, std::string_view rel, int flags) {
  flags |= O_CLOEXEC;
  if (rel.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  if (rel.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return UniqueFd();
  }
  std::string text(rel);
  if (!g_without_openat2.load(std::memory_order_relaxed)) {
    int fd = try_openat2(dir_fd, text.c_str(), flags);
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(fd);
    g_without_openat2.store(true, std::memory_order_relaxed);
  }
  return walk_names(dir_fd, text, flags);
}

UniqueFd open_names_beneath(int dir_fd, std::span<const std::string_view> names, int flags) {
  if (names.empty()) return UniqueFd(::openat(dir_fd, ".", flags | O_CLOEXEC));
  UniqueFd current;
  int at = dir_fd;
  std::string piece;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].find('\0') != std::string_view::npos) {
      errno = EINVAL;
      return UniqueFd();
    }
    if (!piece.empty()) piece += '/';
    piece += names[i];
    bool last = i + 1 == names.size();
    // Cut the piece before the next name would take it to PATH_MAX.
    if (!last && piece.size() + 1 + names[i + 1].size() < PATH_MAX) continue;
    current = open_beneath(at, piece, last ? flags : O_PATH | O_DIRECTORY);
    if (!current.valid() || last) return current;
    at = current.get();
    piece.clear();
  }
  return current;  // not reached: the last name returns above
}

}  // namespace qn
