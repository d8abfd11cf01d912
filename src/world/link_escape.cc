#include "world/link_escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>

#include "world/entry_path.h"

namespace qn {
namespace {

// More than the kernel follows in one lookup (40): a chain this long cannot be followed on
// disk at all, so it leads nowhere, outside included.
constexpr int kMaxHops = 64;

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

bool read_link_at(int dir_fd, const std::string& rel, std::string& out) {
  out.assign(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, rel.c_str(), out.data(), out.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    out.resize(out.size() * 2);
  }
}

void check_one(int staging_fd, const CreatedLink& link) {
  if (link.names.empty()) return;  // no link is ever made at the top itself
  // `at` holds only real directories (and, last, the name being looked at): every link met is
  // replaced by its target, so a lookup of `at` follows no link.
  std::vector<std::string> at(link.names.begin(), link.names.end() - 1);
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
      if (at.empty()) throw_target_escapes(link.target);
      at.pop_back();
      continue;
    }
    at.push_back(std::move(name));
    if (lexical) continue;
    std::string rel = join(at);
    struct stat st;
    if (::fstatat(staging_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
      lexical = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::string target;
    if (++hops > kMaxHops || !read_link_at(staging_fd, rel, target)) return;
    // The restore creates no absolute link; one found here was not made by it.
    if (!target.empty() && target.front() == '/') throw_target_escapes(link.target);
    at.pop_back();
    std::vector<std::string_view> names = path_names(target);
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.emplace_front(*it);
  }
}

}  // namespace

void check_links_stay_inside(int staging_fd, const std::vector<CreatedLink>& links) {
  for (const CreatedLink& link : links) check_one(staging_fd, link);
}

}  // namespace qn
