#include "world/tree_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/file_io.h"
#include "core/store_error.h"
#include "world/entry_path.h"
#include "world/open_beneath.h"
#include "world/restore.h"

namespace qn {
namespace {

std::string join(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// A name for the *at calls; a NUL would silently cut it short.
std::string c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    throw StoreError::io("file name contained an unexpected NUL byte");
  }
  return std::string(name);
}

StoreError through_link(std::string_view entry_path, std::string_view link) {
  return StoreError::integrity("fs.tree entry " + std::string(entry_path) +
                               " passes through symbolic link " + std::string(link) +
                               " \u2014 refusing");
}

// The mode of the directory open as `dir_fd` (an O_PATH descriptor will do), set through the
// descriptor and never by a path that could lead elsewhere. fchmod needs the directory open for
// reading, which its owner may not be allowed when the umask or an earlier entry for the same
// directory took the owner's bits; the descriptor's /proc entry then reaches it without a lookup.
void set_dir_mode(int dir_fd, mode_t mode) {
  UniqueFd readable(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int rc = -1;
  if (readable.valid()) {
    rc = retry_on_eintr([&] { return ::fchmod(readable.get(), mode); });
  } else if (errno == EACCES) {
    std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
    rc = retry_on_eintr([&] { return ::chmod(proc.c_str(), mode); });
  }
  if (rc != 0) throw StoreError::io_errno(errno);
}

}  // namespace

TreeBuilder::TreeBuilder(BlobStore& store, const std::filesystem::path& staging) : store_(store) {
  std::string p = c_path(staging);
  staging_fd_ = UniqueFd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd_.valid()) throw StoreError::io_errno(errno);
  struct stat st;
  if (::fstat(staging_fd_.get(), &st) != 0) throw StoreError::io_errno(errno);
  mode_t bits = st.st_mode & 07777;
  if ((bits & 0700) != 0700) {
    set_dir_mode(staging_fd_.get(), bits | 0700);
    mode_fixes_.push_back(ModeFix{std::string_view(), 0, bits});
  }
}

void TreeBuilder::ensure_fillable(int dir_fd, std::string_view entry_path, size_t depth) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) throw StoreError::io_errno(errno);
  mode_t bits = st.st_mode & 07777;
  if ((bits & 0700) == 0700) return;
  set_dir_mode(dir_fd, bits | 0700);
  mode_fixes_.push_back(ModeFix{entry_path, depth, bits});
}

UniqueFd TreeBuilder::step_into(int dir_fd, std::span<const std::string_view> names, size_t i,
                                std::string_view entry_path) {
  std::string name = c_name(names[i]);
  struct stat st;
  bool created = false;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw through_link(entry_path, join(names.first(i + 1)));
    // As mkdir reports it: the directory itself is taken, or a parent is no directory.
    if (!S_ISDIR(st.st_mode)) throw StoreError::io_errno(i + 1 == names.size() ? EEXIST : ENOTDIR);
  } else if (errno == ENOENT) {
    if (::mkdirat(dir_fd, name.c_str(), 0777) != 0) throw StoreError::io_errno(errno);
    created = true;
  } else {
    throw StoreError::io_errno(errno);
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw StoreError::io_errno(errno);
  if (created) ensure_fillable(fd.get(), entry_path, i + 1);
  return fd;
}

int TreeBuilder::open_dir(std::span<const std::string_view> names, std::string_view entry_path) {
  if (names.empty()) return staging_fd_.get();
  // Sorted trees fill one directory after another: most entries reuse the last directory.
  if (cached_fd_.valid() &&
      std::equal(names.begin(), names.end(), cached_names_.begin(), cached_names_.end())) {
    return cached_fd_.get();
  }
  cached_fd_.reset();
  UniqueFd current;
  int at = staging_fd_.get();
  for (size_t i = 0; i < names.size(); ++i) {
    current = step_into(at, names, i, entry_path);
    at = current.get();
  }
  cached_names_.assign(names.begin(), names.end());
  cached_fd_ = std::move(current);
  return cached_fd_.get();
}

void TreeBuilder::make_dirs(const FsTree& tree) {
  for (const FsTreeEntry& entry : tree.entries) {
    if (entry.kind != FsEntryKind::dir) continue;
    std::vector<std::string_view> names = entry_names(entry.path);
    open_dir(names, entry.path);
    mode_fixes_.push_back(
        ModeFix{entry.path, names.size(), static_cast<mode_t>(parse_mode_text(entry.mode))});
  }
}

void TreeBuilder::place_files_and_links(const FsTree& tree) {
  for (const FsTreeEntry& entry : tree.entries) {
    std::vector<std::string_view> names = entry_names(entry.path);
    switch (entry.kind) {
      case FsEntryKind::dir:
        break;
      case FsEntryKind::file:
        place_file(entry, names);
        break;
      case FsEntryKind::symlink:
        place_link(entry, names);
        break;
    }
  }
}

void TreeBuilder::place_file(const FsTreeEntry& entry, std::span<const std::string_view> names) {
  if (!entry.blob) throw StoreError::integrity("file entry " + entry.path + " missing blob");
  // The blob streams into the file as it is decoded. The file is made when the first bytes
  // arrive, so a blob that cannot be found fails before anything is made, and it is removed
  // again when the blob fails (its digest is checked only once all of it is through).
  int dir = -1;
  std::string leaf;
  UniqueFd fd;
  auto create = [&] {
    if (names.empty()) throw StoreError::io_errno(EISDIR);  // the top of the tree is a directory
    dir = open_dir(names.first(names.size() - 1), entry.path);
    leaf = c_name(names.back());
    struct stat st;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      throw through_link(entry.path, join(names));
    }
    fd = UniqueFd(
        ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) throw StoreError::io_errno(errno);
  };
  try {
    store_.get_to(*entry.blob, [&](std::string_view piece) {
      if (!fd.valid()) create();
      write_all(fd.get(), piece);
    });
  } catch (...) {
    if (fd.valid()) ::unlinkat(dir, leaf.c_str(), 0);
    throw;
  }
  if (!fd.valid()) create();  // an empty blob
  const auto mode = static_cast<mode_t>(parse_mode_text(entry.mode));
  if (retry_on_eintr([&] { return ::fchmod(fd.get(), mode); }) != 0) {
    throw StoreError::io_errno(errno);
  }
  if (fd.close() != 0) throw StoreError::io_errno(errno);
}

void TreeBuilder::place_link(const FsTreeEntry& entry, std::span<const std::string_view> names) {
  if (!entry.link_target) {
    throw StoreError::integrity("symlink entry " + entry.path + " missing link_target");
  }
  const std::string& target = *entry.link_target;
  if (!target.empty() && target.front() == '/') {
    std::string line = "warning: skipped absolute symlink " + entry.path + " -> " + target +
                       " (pass --allow-absolute-symlinks to restore)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  check_target_depth(names.empty() ? 0 : names.size() - 1, target);
  if (names.empty()) throw StoreError::io_errno(EEXIST);  // the top of the tree exists
  int dir = open_dir(names.first(names.size() - 1), entry.path);
  std::string leaf = c_name(names.back());
  std::string link_target = c_name(target);
  if (::symlinkat(link_target.c_str(), dir, leaf.c_str()) != 0) throw StoreError::io_errno(errno);
  links_.push_back(CreatedLink{entry.path, target});
}

void TreeBuilder::check_links() const { check_links_stay_inside(staging_fd_.get(), links_); }

void TreeBuilder::apply_dir_modes() {
  std::stable_sort(mode_fixes_.begin(), mode_fixes_.end(),
                   [](const ModeFix& a, const ModeFix& b) { return a.depth > b.depth; });
  // Entries for one directory tend to follow each other; its descriptor serves them all.
  std::vector<std::string_view> open_names;
  UniqueFd dir;
  for (const ModeFix& fix : mode_fixes_) {
    std::vector<std::string_view> names = entry_names(fix.entry_path);
    names.resize(fix.depth);
    if (!dir.valid() || names != open_names) {
      dir = open_names_beneath(staging_fd_.get(), names, O_PATH | O_DIRECTORY);
      if (!dir.valid()) throw_unreachable(fix.entry_path, names, errno);
      open_names = std::move(names);
    }
    set_dir_mode(dir.get(), fix.mode);
  }
}

void TreeBuilder::throw_unreachable(std::string_view entry_path,
                                    std::span<const std::string_view> names, int err) const {
  if (err == ELOOP || err == ENOTDIR) {
    UniqueFd current;
    int at = staging_fd_.get();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string name(names[i]);
      struct stat st;
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (S_ISLNK(st.st_mode)) throw through_link(entry_path, join(names.first(i + 1)));
      current = UniqueFd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!current.valid()) break;
      at = current.get();
    }
  }
  throw StoreError::io_errno(err);
}

}  // namespace qn
