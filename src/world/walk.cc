#include "world/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "world/ignore_rules.h"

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

// The entries of one directory, sorted by name bytes; empty when it cannot be opened. The
// directory is closed before its subdirectories are walked, so the walk holds one descriptor
// at any depth.
std::vector<Child> list_dir(const std::filesystem::path& dir, bool is_root) {
  std::vector<Child> children;
  // Only the root may be reached through a symbolic link.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return children;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return children;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    mode_t type = type_from_dirent(e->d_type);
    if (type == 0) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = st.st_mode & S_IFMT;
    }
    children.push_back(Child{std::string(name), type});
  }
  ::closedir(d);
  // std::string compares its bytes as unsigned values, like the filesystem gives them.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

// Depth first with sorted siblings, each directory before its contents: this is the component
// order, so the result needs no further sort.
void walk_dir(const std::filesystem::path& dir, const std::string& rel, bool is_root,
              const IgnoreRules& rules, std::vector<WalkEntry>& out) {
  for (Child& child : list_dir(dir, is_root)) {
    WalkEntry entry;
    entry.path = dir / child.name;
    entry.rel = rel.empty() ? child.name : rel + "/" + child.name;
    entry.type = child.type;
    if (rules.ignored(entry.rel)) continue;
    bool descend = S_ISDIR(entry.type);
    out.push_back(std::move(entry));
    if (descend) {
      const WalkEntry& added = out.back();
      walk_dir(std::filesystem::path(added.path), std::string(added.rel), false, rules, out);
    }
  }
}

}  // namespace

std::vector<WalkEntry> walk_tree(const CaptureOptions& options) {
  std::vector<WalkEntry> out;
  if (options.root.native().find('\0') != std::string::npos) return out;
  IgnoreRules rules(options);
  walk_dir(options.root, std::string(), true, rules, out);
  return out;
}

}  // namespace qn
