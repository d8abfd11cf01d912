#include "world/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "core/store_error.h"
#include "world/descriptor_share.h"
#include "world/entry_path.h"
#include "world/ignore_rules.h"
#include "world/open_beneath.h"
#include "world/store_dir.h"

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

// A getdents64 buffer: large enough that most directories are read in one call. It lives on
// the heap, once per walk: the walk may run on a thread with a small stack.
constexpr size_t kListBuffer = size_t{32} << 10;

// The entries of one directory, sorted by name bytes; cut short where reading it fails. Read with
// getdents64 straight from the descriptor, which spares opendir's own checks.
std::vector<Child> list_dir(int fd, char* buf) {
  std::vector<Child> children;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, kListBuffer);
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
std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A directory's descriptor stays open while its subdirectories are walked, so that each one is
// opened by its name alone. Below this depth, or 1/kShareOfLimit of the process's limit on open
// files, they are opened from the deepest directory still held instead, which bounds the
// descriptors the walk holds.
constexpr size_t kHeldLevels = 64;
constexpr size_t kShareOfLimit = 16;

// A directory that cannot be opened is listed without its contents, unless the process has run
// out of descriptors: that is no property of the tree, and leaving the subtree out would pass a
// lost subtree off as a full capture.
UniqueFd checked(UniqueFd dir) {
  if (!dir.valid() && out_of_descriptors(errno)) throw StoreError::io_errno(errno);
  return dir;
}

// Depth first with sorted siblings, each directory before its contents: this is the component
// order, so the result needs no further sort. The directories being walked are kept on a stack
// of its own on the heap, not on the call stack, so that any depth fits a small thread stack.
class Walker {
 public:
  Walker(const CaptureOptions& options, int root_fd, std::vector<WalkEntry>& out)
      : rules_(options.ignore),
        root_fd_(root_fd),
        root_path_(options.root.native()),
        store_(options.store_root),
        held_levels_(descriptor_share(kHeldLevels, kShareOfLimit)),
        buf_(std::make_unique_for_overwrite<char[]>(kListBuffer)),
        out_(out) {}

  // `root_dir` is the root's own listing descriptor.
  void walk(UniqueFd root_dir) {
    if (store_.holds(root_dir.get())) return;
    enter(std::move(root_dir), kRoot);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.children.size()) {
        levels_.pop_back();
        continue;
      }
      const Child& child = level.children[level.next++];
      std::string child_rel = join(rel_of(level), child.name);
      if (rules_.is_ignored(child_rel)) continue;
      UniqueFd sub;
      if (S_ISDIR(child.type)) {
        // A directory swapped for a link since the listing fails to open (ELOOP) and is
        // listed, not entered.
        sub = checked(open_child(level, child.name, child_rel));
        if (sub.valid() && store_.is(sub.get())) continue;
      }
      WalkEntry found{join(path_of(level), child.name), std::move(child_rel), child.type};
      out_.push_back(std::move(found));
      // `level` is not used past here: entering moves the stack's elements.
      if (sub.valid()) enter(std::move(sub), out_.size() - 1);
    }
  }

 private:
  // The `entry` of the root, which has none in the output.
  static constexpr size_t kRoot = SIZE_MAX;

  // One directory being walked.
  struct Level {
    // Open while its subdirectories are walked, down to held_levels_.
    UniqueFd dir;
    std::vector<Child> children;
    // The next child to take.
    size_t next = 0;
    // The index in `out_` of the directory's own entry, or kRoot.
    size_t entry = kRoot;
  };

  std::string_view path_of(const Level& level) const {
    return level.entry == kRoot ? std::string_view(root_path_) : out_[level.entry].path;
  }
  std::string_view rel_of(const Level& level) const {
    return level.entry == kRoot ? std::string_view() : out_[level.entry].rel;
  }

  // The subdirectory `name` of `level`, at `rel` below the root. Past the levels held, it is
  // looked up from the deepest one held, in pieces shorter than PATH_MAX: a path of any depth
  // opens, so that no subtree is left out for a path the walk itself made too long.
  UniqueFd open_child(const Level& level, const std::string& name, std::string_view rel) const {
    if (level.dir.valid()) return UniqueFd(::openat(level.dir.get(), name.c_str(), kListFlags));
    int from = root_fd_;
    size_t skip = 0;
    if (held_levels_ > 0) {
      const Level& held = levels_[held_levels_ - 1];
      from = held.dir.get();
      std::string_view held_rel = rel_of(held);
      skip = held_rel.empty() ? 0 : held_rel.size() + 1;
    }
    std::vector<std::string_view> names = path_names(rel.substr(skip));
    return open_names_beneath(from, names, kListFlags);
  }

  void enter(UniqueFd dir, size_t entry) {
    std::vector<Child> children = list_dir(dir.get(), buf_.get());
    if (levels_.size() >= held_levels_) dir.reset();
    levels_.push_back(Level{std::move(dir), std::move(children), 0, entry});
  }

  IgnoreRules rules_;
  int root_fd_;
  const std::string& root_path_;
  StoreDir store_;
  size_t held_levels_;
  std::unique_ptr<char[]> buf_;
  std::vector<Level> levels_;
  std::vector<WalkEntry>& out_;
};

}  // namespace

UniqueFd open_walk_root(const std::filesystem::path& root) {
  if (root.native().find('\0') != std::string::npos) return UniqueFd();
  return checked(UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

std::vector<WalkEntry> walk_tree(const CaptureOptions& options, int root_fd) {
  std::vector<WalkEntry> out;
  if (root_fd < 0) return out;
  // A descriptor of its own: a listing moves the descriptor's offset.
  UniqueFd dir = checked(UniqueFd(::openat(root_fd, ".", kListFlags)));
  if (!dir.valid()) return out;
  Walker(options, root_fd, out).walk(std::move(dir));
  return out;
}

}  // namespace qn
