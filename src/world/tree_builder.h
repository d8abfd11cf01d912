// Builds a tree's entries inside a staging directory without ever leaving it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "core/unique_fd.h"
#include "world/fs_tree.h"
#include "world/link_escape.h"

namespace qn {

// Every directory is reached from the staging directory one name at a time without following
// a symbolic link, so nothing is created outside it or through a link. Directories are made
// so that the owner can fill them whatever the umask; their modes are applied at the end,
// through descriptors opened the same way. What the builder keeps per entry is a few words
// that point into the tree: the tree given to make_dirs and place_files_and_links must outlive
// the builder.
// Thread safety: none; one restore uses it on one thread (which may hand file contents to the
// worker pool; the store must then allow reads from several threads at once).
class TreeBuilder {
 public:
  // `staging` is a directory the caller has just created.
  TreeBuilder(BlobStore& store, const std::filesystem::path& staging);

  // The "dir" entries, in list order, with their missing ancestors.
  void make_dirs(const FsTree& tree);
  // Every entry's path is checked; "file" and "symlink" entries are created. Directories and
  // links are placed in list order; file contents are written on the worker pool unless two
  // entries share a location (or one lies below a file), and then in list order too. Either
  // way the error reported is that of the first failing entry in list order. Every file is
  // created anew: a name found taken is refused unless an earlier entry made a file there,
  // which the later entry then replaces.
  void place_files_and_links(const FsTree& tree);
  // Refuses a created link that reaches above the staging directory on disk.
  void check_links() const;
  // Directory modes, deepest directory first; among equal depths in the order recorded, so a
  // later entry for the same directory wins. A directory that is no longer reached without
  // passing through a symbolic link fails with the "passes through symbolic link" refusal.
  void apply_dir_modes();

 private:
  // The directory made of the first `depth` names of `entry_path` (a view into the tree) gets
  // `mode`: a "dir" entry's own mode, or the mode a directory was created with when its owner
  // bits had to be widened to fill it.
  struct ModeFix {
    std::string_view entry_path;
    size_t depth;
    mode_t mode;
  };

  void place_in_list_order(const FsTree& tree);
  void place_link(const FsTreeEntry& entry, std::span<const std::string_view> names);
  // The directory at `names` below the staging directory, made when missing; the descriptor
  // stays owned by the builder (valid until the next call).
  int open_dir(std::span<const std::string_view> names, std::string_view entry_path);
  UniqueFd step_into(int dir_fd, std::span<const std::string_view> names, size_t i,
                     std::string_view entry_path);
  // Widens a new directory's owner bits to rwx when the umask took some away.
  void ensure_fillable(int dir_fd, std::string_view entry_path, size_t depth);

  BlobStore& store_;
  UniqueFd staging_fd_;
  std::vector<std::string> cached_names_;
  UniqueFd cached_fd_;
  std::vector<ModeFix> mode_fixes_;
  std::vector<CreatedLink> links_;
};

}  // namespace qn
