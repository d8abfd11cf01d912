// The restore's link check against the kernel's own resolution, on random trees of directories,
// files and chained relative links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "test_support.h"
#include "world/fs_tree.h"
#include "world/restore.h"

namespace qn {
namespace {

using test::error_text;
using test::MemoryBlobStore;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

constexpr int kTrees = 2000;

// How the kernel resolves a link's path below `top`, the link itself followed: 0 when it ends
// inside, EXDEV when it climbs out, another errno when it cannot be followed at all.
int kernel_resolution(int top, const std::string& link_path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, top, link_path.c_str(), &how, sizeof how);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Directories a, b and c, one or two levels deep, a file "f" in some, and up to three links
// "l0".."l2" whose targets mix "..", ".", directory, file, link and missing names.
FsTree random_tree(std::mt19937& rng, const Digest& data) {
  auto count = [&](int n) { return std::uniform_int_distribution<int>(0, n)(rng); };
  FsTree tree{"fs.tree.v1", {}};
  std::vector<std::string> dirs = {""};
  bool two_levels = count(1) == 1;
  for (const char* top : {"a", "b", "c"}) {
    dirs.push_back(top);
    for (const char* below : {"a", "b", "c"}) {
      if (two_levels) dirs.push_back(std::string(top) + "/" + below);
    }
  }
  for (size_t i = 1; i < dirs.size(); ++i) {
    tree.entries.push_back({dirs[i], "0755", 0, FsEntryKind::dir, std::nullopt, std::nullopt});
  }
  std::set<std::string> taken;
  auto place = [&](const std::string& name) {
    for (int tries = 0; tries < 8; ++tries) {
      std::string dir = pick(rng, dirs);
      std::string path = dir.empty() ? name : dir + "/" + name;
      if (taken.insert(path).second) return path;
    }
    return std::string();
  };
  for (int i = count(2); i > 0; --i) {
    std::string path = place("f");
    if (!path.empty()) tree.entries.push_back({path, "0644", 0, FsEntryKind::file, data, {}});
  }
  // "f" and "m" (missing) stop the kernel where the check goes on by the text.
  const std::vector<std::string> tokens = {"..", "..", ".",  "a", "b", "c",
                                           "l0", "l1", "l2", "f", "m"};
  for (int i = 1 + count(2); i > 0; --i) {
    std::string path = place("l" + std::to_string(count(2)));
    if (path.empty()) continue;
    std::string target;
    for (int n = 1 + count(4); n > 0; --n) {
      target += (target.empty() ? "" : "/") + pick(rng, tokens);
    }
    tree.entries.push_back({path, "0777", 0, FsEntryKind::symlink, std::nullopt, target});
  }
  return tree;
}

// The tree made with plain calls, no check at all, for the kernel to resolve.
void build_unchecked(const fs::path& top, const FsTree& tree) {
  fs::create_directory(top);
  for (const FsTreeEntry& e : tree.entries) {
    fs::create_directories(top / fs::path(e.path).parent_path());
    if (e.kind == FsEntryKind::dir) fs::create_directories(top / e.path);
    if (e.kind == FsEntryKind::file) write_text(top / e.path, "data");
    if (e.kind == FsEntryKind::symlink) fs::create_symlink(*e.link_target, top / e.path);
  }
}

// No link that the kernel follows out of the tree is accepted (no escape), and no tree whose
// links the kernel all resolves inside is refused (no false refusal).
TEST(LinkEscape, AgreesWithTheKernelOnRandomTrees) {
  std::mt19937 rng(20240601);
  MemoryBlobStore store;
  Digest data = store.put("data");
  int escaping = 0, inside = 0, refused_otherwise = 0;
  for (int n = 0; n < kTrees; ++n) {
    TempDir dir;
    FsTree tree = random_tree(rng, data);
    build_unchecked(dir / "unchecked", tree);
    UniqueFd top(::open((dir / "unchecked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool escapes = false, all_inside = true;
    for (const FsTreeEntry& e : tree.entries) {
      if (e.kind != FsEntryKind::symlink) continue;
      int r = kernel_resolution(top.get(), e.path);
      escapes |= r == EXDEV;
      all_inside &= r == 0;
    }
    Digest digest = store.put(fs_tree_bytes(tree));
    std::string result = error_text([&] { restore_tree(store, digest, dir / "restored"); });
    std::string shown = fs_tree_bytes(tree);
    if (escapes) {
      ++escaping;
      EXPECT_NE(result.find("escapes restore root"), std::string::npos) << shown << "\n" << result;
    }
    if (all_inside) {
      ++inside;
      EXPECT_EQ(result, "<no error>") << shown;
    }
    if (!escapes && !all_inside && result != "<no error>") ++refused_otherwise;
    if (HasFailure()) break;
  }
  // The trees must exercise both sides and the cases the kernel cannot decide.
  EXPECT_GT(escaping, kTrees / 20);
  EXPECT_GT(inside, kTrees / 50);
  EXPECT_GT(refused_otherwise, 0);
}

}  // namespace
}  // namespace qn
