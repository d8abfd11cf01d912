#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "core/file_io.h"
#include "core/text.h"
#include "world/capture.h"
#include "world/open_beneath.h"
#include "world/regular_file.h"

namespace qn {
namespace {

std::string mode_text(mode_t mode) {
  unsigned bits = mode & 07777;
  std::string out(4, '0');
  for (size_t i = 4; i-- > 0; bits >>= 3) out[i] = static_cast<char>('0' + (bits & 7));
  return out;
}

std::string path_text(std::string_view rel) {
  std::string text = lossy_utf8(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

int EntryDirs::open(std::string_view rel) {
  if (rel.empty()) return root_fd_;
  if (rel.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Keep the held directories that `rel` lies in.
  while (!ends_.empty()) {
    size_t end = ends_.back();
    if (rel.size() >= end && rel.compare(0, end, rel_, 0, end) == 0 &&
        (rel.size() == end || rel[end] == '/')) {
      break;
    }
    ends_.pop_back();
    fds_.pop_back();
  }
  size_t held = ends_.empty() ? 0 : ends_.back();
  if (held == rel.size()) return fds_.back().get();
  // A bounded number held: a deep walk drops its deepest one to make room.
  if (fds_.size() >= most_held_) {
    ends_.pop_back();
    fds_.pop_back();
    held = ends_.empty() ? 0 : ends_.back();
  }
  size_t from = held == 0 ? 0 : held + 1;
  UniqueFd fd = open_beneath(fds_.empty() ? root_fd_ : fds_.back().get(), rel.substr(from),
                             O_PATH | O_DIRECTORY);
  if (!fd.valid()) return -1;
  rel_.assign(rel);
  ends_.push_back(rel.size());
  fds_.push_back(std::move(fd));
  return fds_.back().get();
}

FsTreeEntry capture_entry(const WalkEntry& entry, EntryDirs& dirs, DeviceKinds& devices,
                          BlobStore& store, DeferredFiles* deferred, size_t index) {
  FsTreeEntry out;
  out.path = path_text(entry.rel);
  size_t slash = entry.rel.rfind('/');
  bool at_top = slash == std::string::npos;
  int dir = dirs.open(std::string_view(entry.rel).substr(0, at_top ? 0 : slash));
  if (dir < 0) throw_cannot_examine(entry.path, errno);
  std::string name = at_top ? entry.rel : entry.rel.substr(slash + 1);
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw_cannot_examine(entry.path, errno);
  out.mode = mode_text(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    // The name may hold something else by now than the link lstat found: that link has
    // vanished, as one removed meanwhile has.
    std::optional<std::string> read = read_link_if_link(dir, name, static_cast<size_t>(st.st_size));
    if (!read) throw_cannot_examine(entry.path, ENOENT);
    std::string target = lossy_utf8(*read);
    out.kind = FsEntryKind::symlink;
    out.size = target.size();
    out.blob = store.put(target);
    out.link_target = std::move(target);
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FsEntryKind::dir;
  } else if (S_ISREG(st.st_mode)) {
    StoredBlob stored = store_regular_file(dir, name, entry.path, store, devices, deferred, index);
    out.kind = FsEntryKind::file;
    out.size = stored.size;
    out.blob = std::move(stored.digest);
  } else {
    // FIFOs, sockets and device nodes are kept as empty files: opening one can block forever
    // or act on a device.
    out.kind = FsEntryKind::file;
    out.blob = store.put(std::string_view());
  }
  return out;
}

}  // namespace qn
