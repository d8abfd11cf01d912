#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "core/file_io.h"
#include "core/local_blob_store.h"
#include "core/store_error.h"

namespace qn {
namespace {

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

uint64_t dir_size(const std::filesystem::path& dir) {
  std::string p = c_path(dir);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  std::unique_ptr<DIR, DirClose> d(::opendir(p.c_str()));
  if (!d) throw StoreError::io_errno(errno);
  uint64_t total = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throw StoreError::io_errno(errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path child = dir / std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_REG) {
      // A temporary file of a concurrent put can be renamed away between the listing and this
      // query; it no longer counts, so it is skipped rather than failing the whole measure.
      if (::lstat(child.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        throw StoreError::io_errno(errno);
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      if (type == DT_REG) total = saturating_add(total, static_cast<uint64_t>(st.st_size));
    }
    if (type == DT_DIR) total = saturating_add(total, dir_size(child));
  }
  return total;
}

}  // namespace qn
