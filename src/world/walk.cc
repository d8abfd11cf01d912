#include "world/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "world/ignore_rules.h"
#include "world/open_beneath.h"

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

// The entries of one directory, sorted by name bytes; cut short where reading it fails. Read with
// getdents64 straight from the descriptor, which spares opendir's own checks.
std::vector<Child> list_dir(int fd) {
  std::vector<Child> children;
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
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
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory's descriptor stays open while its subdirectories are walked, so that each one is
// opened by its name alone. Below this depth they are opened from the root instead, which bounds
// the descriptors the walk holds.
constexpr size_t kHeldLevels = 64;

struct FileId {
  dev_t dev;
  ino_t ino;
};

class Walker {
 public:
  Walker(const CaptureOptions& options, int root_fd, std::vector<WalkEntry>& out)
      : rules_(options.ignore), root_fd_(root_fd), out_(out) {
    struct stat st;
    std::string store = options.store_root.native();
    if (!store.empty() && store.find('\0') == std::string::npos &&
        ::stat(store.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      store_ = FileId{st.st_dev, st.st_ino};
    }
  }

  // Depth first with sorted siblings, each directory before its contents: this is the
  // component order, so the result needs no further sort.
  void walk(UniqueFd dir, const std::string& path, const std::string& rel, size_t depth) {
    std::vector<Child> children = list_dir(dir.get());
    if (depth >= kHeldLevels) dir.reset();
    for (Child& child : children) {
      std::string child_rel = rel.empty() ? child.name : rel + "/" + child.name;
      if (rules_.is_ignored(child_rel)) continue;
      UniqueFd sub;
      if (S_ISDIR(child.type)) {
        // A directory swapped for a link since the listing fails to open (ELOOP) and is
        // listed, not entered.
        sub = dir.valid() ? UniqueFd(::openat(dir.get(), child.name.c_str(), kListFlags))
                          : open_beneath(root_fd_, child_rel, kListFlags);
        if (sub.valid() && is_store(sub.get())) continue;
      }
      out_.push_back(WalkEntry{join(path, child.name), std::move(child_rel), child.type});
      if (sub.valid()) {
        // Copies: `out_` may move its elements while the subtree is appended.
        std::string sub_path = out_.back().path, sub_rel = out_.back().rel;
        walk(std::move(sub), sub_path, sub_rel, depth + 1);
      }
    }
  }

 private:
  bool is_store(int fd) const {
    struct stat st;
    return store_ && ::fstat(fd, &st) == 0 && st.st_dev == store_->dev && st.st_ino == store_->ino;
  }

  IgnoreRules rules_;
  int root_fd_;
  std::optional<FileId> store_;
  std::vector<WalkEntry>& out_;
};

}  // namespace

UniqueFd open_walk_root(const std::filesystem::path& root) {
  if (root.native().find('\0') != std::string::npos) return UniqueFd();
  return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<WalkEntry> walk_tree(const CaptureOptions& options, int root_fd) {
  std::vector<WalkEntry> out;
  if (root_fd < 0) return out;
  // A descriptor of its own: a listing moves the descriptor's offset.
  UniqueFd dir(::openat(root_fd, ".", kListFlags));
  if (!dir.valid()) return out;
  Walker(options, root_fd, out).walk(std::move(dir), options.root.native(), std::string(), 0);
  return out;
}

}  // namespace qn
