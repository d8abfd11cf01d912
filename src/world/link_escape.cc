#include "world/link_escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

#include "core/store_error.h"
#include "world/entry_path.h"
#include "world/unique_fd.h"

namespace qn {
namespace {

// More than the kernel follows in one lookup (40): a chain this long cannot be followed on
// disk at all, so it leads nowhere, outside included.
constexpr int kMaxHops = 64;

bool read_link_at(int dir_fd, const std::string& name, std::string& out) {
  out.assign(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name.c_str(), out.data(), out.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    out.resize(out.size() * 2);
  }
}

// A real directory below `dir_fd`, entered without following a link.
UniqueFd open_subdir(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw StoreError::io_errno(errno);
  return fd;
}

// Every lookup is one name relative to the directory the resolution stands in, as the kernel
// does it: a lookup by the path from the top could fail as too long where the kernel, starting
// from the link's own directory, still follows the links on the way.
void check_one(int staging_fd, const CreatedLink& link) {
  if (link.names.empty()) return;  // no link is ever made at the top itself
  // `dir` is a real directory `depth` levels below the top; every link met is replaced by its
  // target, so no lookup ever follows a link.
  UniqueFd dir(::fcntl(staging_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) throw StoreError::io_errno(errno);
  for (size_t i = 0; i + 1 < link.names.size(); ++i) dir = open_subdir(dir.get(), link.names[i]);
  size_t depth = link.names.size() - 1;
  std::deque<std::string> pending;
  for (std::string_view name : path_names(link.target)) pending.emplace_back(name);
  int hops = 0;
  // Once a name does not exist (or is not a directory) the rest is judged by its text alone,
  // as the lexical check does: conservative, since the disk cannot resolve it anyway.
  bool lexical = false;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (depth == 0) throw_target_escapes(link.target);
      --depth;
      if (!lexical) dir = open_subdir(dir.get(), name);
      continue;
    }
    ++depth;
    if (lexical) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing, or a name too long to exist: the kernel stops here as well. Anything else
      // leaves unknown what lies behind the name.
      if (errno != ENOENT && errno != ENAMETOOLONG) throw StoreError::io_errno(errno);
      lexical = true;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dir = open_subdir(dir.get(), name);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      lexical = true;
      continue;
    }
    --depth;
    std::string target;
    if (++hops > kMaxHops) return;
    if (!read_link_at(dir.get(), name, target)) throw StoreError::io_errno(errno);
    // The restore creates no absolute link; one found here was not made by it.
    if (!target.empty() && target.front() == '/') throw_target_escapes(link.target);
    std::vector<std::string_view> names = path_names(target);
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.emplace_front(*it);
  }
}

}  // namespace

void check_links_stay_inside(int staging_fd, const std::vector<CreatedLink>& links) {
  for (const CreatedLink& link : links) check_one(staging_fd, link);
}

}  // namespace qn
