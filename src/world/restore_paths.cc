/*
 * Places tree entries under the restore root, bounds link targets and applies restored modes.
 * safe_join appends an entry's names to the root. check_symlink_target finds how deep the link's
 * directory lies below the root and passes that depth with the target to check_target_depth.
 * restore_mode sets an entry's permission bits by path.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/file_io.h"
#include "core/store_error.h"
#include "world/entry_path.h"
#include "world/restore.h"

namespace qn {
namespace {

// The components of a path other than "" and ".", as path iteration gives them.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::path& c : p) {
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

}  // namespace

std::filesystem::path safe_join(const std::filesystem::path& root, std::string_view p) {
  std::filesystem::path location = root;
  for (std::string_view name : entry_names(p)) location /= name;
  return location;
}

void check_symlink_target(const std::filesystem::path& root, const std::filesystem::path& link,
                          std::string_view target) {
  std::vector<std::filesystem::path> base = components(root), full = components(link);
  size_t names = full.size();
  if (full.size() >= base.size() && std::equal(base.begin(), base.end(), full.begin())) {
    names -= base.size();
  }
  // With root "/r" and link "/r/a/b" the component counts are 2 and 4, so names is 2 and the
  // link's directory "a" is depth 1; a link directly under the root gives 0.
  check_target_depth(names > 0 ? names - 1 : 0, target);
}

uint32_t parse_mode_text(std::string_view text) {
  constexpr uint32_t kFallback = 0644;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kFallback;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return kFallback;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return kFallback;
  }
  return static_cast<uint32_t>(value) & 07777;
}

void restore_mode(const std::filesystem::path& location, std::string_view text) {
  uint32_t mode = parse_mode_text(text);
  std::string p = c_path(location);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) throw StoreError::io_errno(errno);
  // chmod follows links, so changing one here would change its target's mode instead; a link keeps
  // its own.
  if (S_ISLNK(st.st_mode)) return;
  int rc;
  do {
    rc = ::chmod(p.c_str(), static_cast<mode_t>(mode));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw StoreError::io_errno(errno);
}

}  // namespace qn
