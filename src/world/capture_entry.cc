#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/store_error.h"
#include "core/text.h"
#include "world/capture.h"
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

std::string read_link(const std::string& path, size_t size_hint) {
  std::string buf(std::max<size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw StoreError::io_errno(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // the target grew since lstat
  }
}

}  // namespace

FsTreeEntry capture_entry(const WalkEntry& entry, BlobStore& store) {
  FsTreeEntry out;
  out.path = path_text(entry.rel);
  struct stat st;
  if (::lstat(entry.path.c_str(), &st) != 0) {
    int err = errno;
    throw StoreError::io(operation_error_text(entry.path, err));
  }
  out.mode = mode_text(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    std::string target = lossy_utf8(read_link(entry.path, static_cast<size_t>(st.st_size)));
    out.kind = FsEntryKind::symlink;
    out.size = target.size();
    out.blob = store.put(target);
    out.link_target = std::move(target);
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FsEntryKind::dir;
  } else if (S_ISREG(st.st_mode)) {
    StoredBlob stored = store_regular_file(entry.path, store);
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
