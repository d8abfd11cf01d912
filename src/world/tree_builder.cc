#include "world/tree_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/file_io.h"
#include "core/store_error.h"
#include "world/entry_path.h"
#include "world/file_writer.h"
#include "world/open_beneath.h"
#include "world/restore.h"
#include "world/restore_refusals.h"

namespace qn {
namespace {

// One name more of a location's hash.
uint64_t location_step(uint64_t h, std::string_view name) {
  return (h ^ std::hash<std::string_view>{}(name)) * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
}

// Whether no "file" entry's location is also, or lies on the way to, the location of another
// file or link entry. Only then do the files' contents not depend on the order in which they
// are written, nor the other entries on whether a file came before them. Locations are compared
// by a hash of their names, so that nothing beyond a few words per file is kept; a collision
// only costs the parallel writing.
bool files_stand_apart(const FsTree& tree) {
  std::unordered_map<uint64_t, uint32_t> files;
  for (const FsTreeEntry& entry : tree.entries) {
    if (entry.kind != FsEntryKind::file) continue;
    uint64_t h = 0;
    for (std::string_view name : path_names(entry.path)) h = location_step(h, name);
    ++files[h];
  }
  if (files.empty()) return true;
  for (const FsTreeEntry& entry : tree.entries) {
    if (entry.kind == FsEntryKind::dir) continue;
    std::vector<std::string_view> names = path_names(entry.path);
    uint64_t h = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      h = location_step(h, names[i]);
      auto found = files.find(h);
      if (found == files.end()) continue;
      bool own_location = entry.kind == FsEntryKind::file && i + 1 == names.size();
      if (!own_location || found->second > 1) return false;
    }
  }
  return true;
}

// Entry paths compared as the locations they name: "a//b" and "./a/b" are one place.
struct LocationHash {
  size_t operator()(std::string_view path) const {
    uint64_t h = 0;
    for (std::string_view name : path_names(path)) h = location_step(h, name);
    return static_cast<size_t>(h);
  }
};
struct SameLocation {
  bool operator()(std::string_view a, std::string_view b) const {
    return path_names(a) == path_names(b);
  }
};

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
    if (S_ISLNK(st.st_mode)) throw through_link(entry_path, names.first(i + 1));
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
  if (!files_stand_apart(tree)) {
    place_in_list_order(tree);
    return;
  }
  // Directories and links are placed here, in list order, and each file's directory is made;
  // the contents are written on the worker pool. A refusal found here comes after the failures
  // of the files listed before it, as in a restore that writes each file in its turn.
  std::vector<size_t> jobs;
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const FsTreeEntry& entry = tree.entries[i];
    std::vector<std::string_view> names;
    bool named = false;
    try {
      names = entry_names(entry.path);
      named = true;
      switch (entry.kind) {
        case FsEntryKind::dir:
          break;
        case FsEntryKind::file:
          if (!entry.blob) {
            throw StoreError::integrity("file entry " + entry.path + " missing blob");
          }
          if (names.empty()) throw StoreError::io_errno(EISDIR);
          open_dir(std::span(names).first(names.size() - 1), entry.path);
          jobs.push_back(i);
          break;
        case FsEntryKind::symlink:
          place_link(entry, names);
          break;
      }
    } catch (...) {
      std::exception_ptr refusal = std::current_exception();
      write_files_on_pool(store_, staging_fd_.get(), tree, jobs);
      // A file's own blob is read before its directory is reached: a missing or broken blob
      // is what that entry reports.
      if (entry.kind == FsEntryKind::file && entry.blob && named) {
        write_file(store_, entry, names, [&]() -> int { std::rethrow_exception(refusal); });
      }
      std::rethrow_exception(refusal);
    }
  }
  write_files_on_pool(store_, staging_fd_.get(), tree, jobs);
}

void TreeBuilder::place_in_list_order(const FsTree& tree) {
  // The file locations written so far, as views of their entries' paths: only a file the tree
  // itself put at a place may be replaced there; any other name found taken is refused.
  std::unordered_set<std::string_view, LocationHash, SameLocation> files;
  for (const FsTreeEntry& entry : tree.entries) {
    std::vector<std::string_view> names = entry_names(entry.path);
    switch (entry.kind) {
      case FsEntryKind::dir:
        break;
      case FsEntryKind::file: {
        if (!entry.blob) throw StoreError::integrity("file entry " + entry.path + " missing blob");
        bool named_before = !files.insert(entry.path).second;
        write_file(
            store_, entry, names,
            [&] { return open_dir(std::span(names).first(names.size() - 1), entry.path); },
            named_before);
        break;
      }
      case FsEntryKind::symlink:
        place_link(entry, names);
        break;
    }
  }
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
  check_symlink_target(names.empty() ? 0 : names.size() - 1, target);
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
      if (!dir.valid()) throw_unreachable(staging_fd_.get(), fix.entry_path, names, errno);
      open_names = std::move(names);
    }
    set_dir_mode(dir.get(), fix.mode);
  }
}

}  // namespace qn
