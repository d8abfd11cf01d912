#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/file_io.h"
#include "core/store_error.h"
#include "core/text.h"
#include "world/fs_tree.h"
#include "world/restore.h"
#include "world/tree_builder.h"

namespace qn {
namespace {

// "a/b/" names the same directory as "a/b"; its parent is "a", not "a/b".
std::filesystem::path without_trailing_separator(const std::filesystem::path& target) {
  std::filesystem::path t = target;
  while (!t.has_filename() && t.has_relative_path()) t = t.parent_path();
  return t;
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st;
  return p.native().find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0;
}

std::filesystem::path staging_dir_in(const std::filesystem::path& parent) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return parent / (".qn-restore." + std::to_string(::getpid()) + "." + std::to_string(ns));
}

}  // namespace

void restore_tree(BlobStore& store, const Digest& tree_digest,
                  const std::filesystem::path& target_path) {
  std::filesystem::path target = without_trailing_separator(target_path);
  auto refuse_existing = [&] {
    return StoreError::io("restore_tree refuses to overwrite existing path " +
                          lossy_utf8(target_path.native()));
  };
  if (exists_following_links(target)) throw refuse_existing();
  FsTree tree = read_fs_tree(store, tree_digest);

  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  create_dir_all(parent);
  std::filesystem::path staging = staging_dir_in(parent);
  std::string staging_c = c_path(staging);
  if (::mkdir(staging_c.c_str(), 0777) != 0) throw StoreError::io_errno(errno);

  TreeBuilder builder(store, staging);
  builder.make_dirs(tree);
  builder.place_files_and_links(tree);
  // Links are followed on disk before the modes are applied: a directory without search
  // permission would hide what lies behind it.
  builder.check_links();
  builder.apply_dir_modes();
  // Whatever appeared at the target meanwhile stays: the tree is left in the staging directory.
  if (!rename_if_absent(staging, target)) throw refuse_existing();
}

}  // namespace qn
