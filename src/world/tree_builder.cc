#include "world/tree_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/file_io.h"
#include "core/store_error.h"
#include "world/entry_path.h"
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

void write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StoreError::io_errno(errno);
    }
    if (n == 0) throw StoreError::io("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
}

void change_mode(const std::filesystem::path& location, mode_t mode) {
  std::string p = c_path(location);
  int rc;
  do {
    rc = ::chmod(p.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw StoreError::io_errno(errno);
}

}  // namespace

TreeBuilder::TreeBuilder(BlobStore& store, std::filesystem::path staging)
    : store_(store), staging_(std::move(staging)) {
  std::string p = c_path(staging_);
  staging_fd_ = UniqueFd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging_fd_.valid()) throw StoreError::io_errno(errno);
  struct stat st;
  if (::fstat(staging_fd_.get(), &st) != 0) throw StoreError::io_errno(errno);
  mode_t bits = st.st_mode & 07777;
  if ((bits & 0700) != 0700) {
    change_mode(staging_, bits | 0700);
    mode_fixes_.push_back(ModeFix{staging_, 0, std::nullopt, bits});
  }
}

std::filesystem::path TreeBuilder::location_of(std::span<const std::string_view> names) const {
  std::filesystem::path location = staging_;
  for (std::string_view n : names) location /= n;
  return location;
}

void TreeBuilder::ensure_fillable(int parent_fd, const char* name, std::filesystem::path location,
                                  size_t depth) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw StoreError::io_errno(errno);
  mode_t bits = st.st_mode & 07777;
  if ((bits & 0700) == 0700) return;
  if (::fchmodat(parent_fd, name, bits | 0700, 0) != 0) throw StoreError::io_errno(errno);
  mode_fixes_.push_back(ModeFix{std::move(location), depth, std::nullopt, bits});
}

UniqueFd TreeBuilder::step_into(int dir_fd, std::span<const std::string_view> names, size_t i,
                                std::string_view entry_path) {
  std::string name = c_name(names[i]);
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw through_link(entry_path, join(names.first(i + 1)));
    // As mkdir reports it: the directory itself is taken, or a parent is no directory.
    if (!S_ISDIR(st.st_mode)) throw StoreError::io_errno(i + 1 == names.size() ? EEXIST : ENOTDIR);
  } else if (errno == ENOENT) {
    if (::mkdirat(dir_fd, name.c_str(), 0777) != 0) throw StoreError::io_errno(errno);
    ensure_fillable(dir_fd, name.c_str(), location_of(names.first(i + 1)), i + 1);
  } else {
    throw StoreError::io_errno(errno);
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw StoreError::io_errno(errno);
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
    mode_fixes_.push_back(ModeFix{location_of(names), names.size(), entry.mode, 0});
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
  int rc;
  do {
    rc = ::fchmod(fd.get(), static_cast<mode_t>(parse_mode_text(entry.mode)));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw StoreError::io_errno(errno);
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
  links_.push_back(CreatedLink{std::vector<std::string>(names.begin(), names.end()), target});
}

void TreeBuilder::check_links() const { check_links_stay_inside(staging_fd_.get(), links_); }

void TreeBuilder::apply_dir_modes() {
  std::stable_sort(mode_fixes_.begin(), mode_fixes_.end(),
                   [](const ModeFix& a, const ModeFix& b) { return a.depth > b.depth; });
  for (const ModeFix& fix : mode_fixes_) {
    if (fix.text) {
      restore_mode(fix.location, *fix.text);
    } else {
      change_mode(fix.location, fix.created);
    }
  }
}

}  // namespace qn
