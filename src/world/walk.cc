#include "world/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "world/ignore_rules.h"
#include "world/unique_fd.h"

namespace qn {
namespace {

struct Child {
  std::string name;
  mode_t type;
};

mode_t type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

// The entries of one directory, sorted by name bytes; empty when it cannot be opened, and cut
// short where reading it fails. Read with getdents64 straight from an O_DIRECTORY descriptor,
// which spares opendir's own checks (three system calls per directory). The directory is closed
// before its subdirectories are walked, so the walk holds one descriptor at any depth.
std::vector<Child> list_dir(const std::string& dir, bool is_root) {
  std::vector<Child> children;
  // Only the root may be reached through a symbolic link.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(dir.c_str(), flags));
  if (!fd.valid()) return children;
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      mode_t type = type_from_dirent(e->d_type);
      if (type == 0) {
        struct stat st;
        if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = st.st_mode & S_IFMT;
      }
      children.push_back(Child{std::string(name), type});
    }
  }
  // std::string compares its bytes as unsigned values, like the filesystem gives them.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

// `dir` joined with `name` as path joining does it: no separator added after a trailing one.
std::string join(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Depth first with sorted siblings, each directory before its contents: this is the component
// order, so the result needs no further sort.
void walk_dir(const std::string& dir, const std::string& rel, bool is_root,
              const IgnoreRules& rules, std::vector<WalkEntry>& out) {
  for (Child& child : list_dir(dir, is_root)) {
    std::string child_rel = rel.empty() ? child.name : rel + "/" + child.name;
    if (rules.ignored(child_rel)) continue;
    out.push_back(WalkEntry{join(dir, child.name), std::move(child_rel), child.type});
    if (S_ISDIR(child.type)) {
      // Copies: `out` may move its elements while the subtree is appended.
      std::string sub_path = out.back().path, sub_rel = out.back().rel;
      walk_dir(sub_path, sub_rel, false, rules, out);
    }
  }
}

}  // namespace

std::vector<WalkEntry> walk_tree(const CaptureOptions& options) {
  std::vector<WalkEntry> out;
  if (options.root.native().find('\0') != std::string::npos) return out;
  IgnoreRules rules(options);
  walk_dir(options.root.native(), std::string(), true, rules, out);
  return out;
}

}  // namespace qn
