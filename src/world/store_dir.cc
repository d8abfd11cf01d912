#include "world/store_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/store_error.h"
#include "core/unique_fd.h"
#include "world/descriptor_share.h"

namespace qn {

std::optional<StoreDir::Id> StoreDir::id_of(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  struct stat st;
  if (text.empty() || text.find('\0') != std::string::npos || ::stat(text.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return Id{st.st_dev, st.st_ino};
}

StoreDir::StoreDir(const std::filesystem::path& root) : dir_(id_of(root)) {
  if (!dir_) return;
  // The names the store gives its data; a link there leads to where the data lies.
  blobs_ = id_of(root / "blobs");
  blob_files_ = id_of(root / "blobs" / "sha256");
  images_ = id_of(root / "images");
}

bool StoreDir::is(int fd) const {
  struct stat st;
  if (!dir_ || ::fstat(fd, &st) != 0) return false;
  Id id{st.st_dev, st.st_ino};
  return id == dir_ || is_data(id);
}

bool StoreDir::holds(int fd) const {
  if (!blobs_ && !blob_files_ && !images_) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // Two descriptors at most: the directory reached and its parent being opened.
  UniqueFd up;
  for (int at = fd;;) {
    if (is_data(Id{st.st_dev, st.st_ino})) return true;
    // ".." crosses mount points upwards and stays put at the top (or a chroot's root).
    UniqueFd parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_st;
    if (!parent.valid() && out_of_descriptors(errno)) throw StoreError::io_errno(errno);
    if (!parent.valid() || ::fstat(parent.get(), &parent_st) != 0) return false;
    if (parent_st.st_dev == st.st_dev && parent_st.st_ino == st.st_ino) return false;
    up = std::move(parent);
    at = up.get();
    st = parent_st;
  }
}

}  // namespace qn
