// Builds a tree's entries inside a staging directory without ever leaving it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "world/fs_tree.h"
#include "world/link_escape.h"
#include "world/unique_fd.h"

namespace qn {

// Every directory is reached from the staging directory one name at a time without following
// a symbolic link, so nothing is created outside it or through a link. Directories are made
// so that the owner can fill them whatever the umask; their modes are applied at the end.
// Thread safety: none; one restore uses it on one thread.
class TreeBuilder {
 public:
  // `staging` is a directory the caller has just created.
  TreeBuilder(BlobStore& store, std::filesystem::path staging);

  // The "dir" entries, in list order, with their missing ancestors.
  void make_dirs(const FsTree& tree);
  // Every entry's path is checked; "file" and "symlink" entries are created, in list order.
  void place_files_and_links(const FsTree& tree);
  // Refuses a created link that reaches above the staging directory on disk.
  void check_links() const;
  // Directory modes, deepest directory first; among equal depths in the order recorded, so a
  // later entry for the same directory wins.
  void apply_dir_modes();

 private:
  struct ModeFix {
    std::filesystem::path location;
    size_t depth;
    // A "dir" entry's mode text; without one, `created` is restored (a directory whose owner
    // bits had to be widened to fill it).
    std::optional<std::string> text;
    mode_t created;
  };

  void place_file(const FsTreeEntry& entry, std::span<const std::string_view> names);
  void place_link(const FsTreeEntry& entry, std::span<const std::string_view> names);
  // The directory at `names` below the staging directory, made when missing; the descriptor
  // stays owned by the builder (valid until the next call).
  int open_dir(std::span<const std::string_view> names, std::string_view entry_path);
  UniqueFd step_into(int dir_fd, std::span<const std::string_view> names, size_t i,
                     std::string_view entry_path);
  // Widens a new directory's owner bits to rwx when the umask took some away.
  void ensure_fillable(int parent_fd, const char* name, std::filesystem::path location,
                       size_t depth);
  std::filesystem::path location_of(std::span<const std::string_view> names) const;

  BlobStore& store_;
  std::filesystem::path staging_;
  UniqueFd staging_fd_;
  std::vector<std::string> cached_names_;
  UniqueFd cached_fd_;
  std::vector<ModeFix> mode_fixes_;
  std::vector<CreatedLink> links_;
};

}  // namespace qn
