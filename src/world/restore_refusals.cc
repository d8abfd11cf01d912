/*
 * Builds the errors the restore raises when an entry cannot be placed. Names with a NUL are
 * refused before any *at call. A path through a symbolic link, or onto a taken name, becomes an
 * integrity refusal. An unreachable directory is walked again to tell a link on the way from a
 * plain io error.
 */
#include "world/restore_refusals.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/unique_fd.h"

namespace qn {

std::string c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    throw StoreError::io("file name contained an unexpected NUL byte");
  }
  return std::string(name);
}

StoreError through_link(std::string_view entry_path, std::span<const std::string_view> link_names) {
  std::string link;
  // Joins the names with '/': {"a", "b"} gives "a/b".
  for (std::string_view n : link_names) {
    if (!link.empty()) link += '/';
    link += n;
  }
  return StoreError::integrity("fs.tree entry " + std::string(entry_path) +
                               " passes through symbolic link " + link + " \u2014 refusing");
}

StoreError name_taken(std::string_view entry_path) {
  return StoreError::integrity("fs.tree entry " + std::string(entry_path) +
                               " finds its name in the staging directory taken \u2014 refusing");
}

void throw_unreachable(int staging_fd, std::string_view entry_path,
                       std::span<const std::string_view> names, int err) {
  // Only these errors can come from a link on the way; any other err is thrown as it stands.
  if (err == ELOOP || err == ENOTDIR) {
    UniqueFd current;
    int at = staging_fd;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string name(names[i]);
      struct stat st;
      // A name that cannot be examined ends the search, and the original err is thrown.
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      // With names {"a", "b", "c"} and "b" a link, the refusal names "a/b".
      if (S_ISLNK(st.st_mode)) throw through_link(entry_path, names.first(i + 1));
      // O_NOFOLLOW keeps each step from passing through a link; assigning closes the previous
      // level's descriptor.
      current = UniqueFd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!current.valid()) break;
      at = current.get();
    }
  }
  throw StoreError::io_errno(err);
}

}  // namespace qn
