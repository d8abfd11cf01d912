/*
 * Tests that open_beneath and open_names_beneath resolve paths below a directory descriptor
 * without following any symbolic link, and that they give the same results whether openat2 works
 * or fails with ENOSYS. make_tree builds one fixture, and run_cases turns every outcome that
 * differs from its table into a line of text. The first test runs the table directly. The second
 * runs it inside without_openat2 and expects no lines back. The third checks that capture and
 * restore match their normal results without openat2 and still refuse a chained link that escapes.
 */
#include "world/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "syscall_filter.h"
#include "test_support.h"
#include "world/capture.h"
#include "world/fs_tree.h"
#include "world/ignore_rules.h"
#include "world/restore.h"

namespace qn {
namespace {

using test::error_text;
using test::MemoryBlobStore;
using test::mode_of;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// openat2 fails with ENOSYS in `body`, as on a kernel older than 5.6 or under a container's
// filter that does not know it.
template <class Body>
std::string without_openat2(Body body) {
  return test::without_syscall(SYS_openat2, ENOSYS, [&] {
    // A probe: if openat2 still succeeds or fails with another errno, the filter is not in effect,
    // so the marker is returned and the callers skip instead of failing.
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) >= 0 || errno != ENOSYS) {
      return std::string(test::kNoSyscallFilter);
    }
    return body();
  });
}

// The errno of a failed open, 0 for a descriptor; for a descriptor also its file type.
std::string outcome(const UniqueFd& fd, int err) {
  // The caller passes errno read right after the open, so it must not call anything that may
  // change errno in between.
  if (!fd.valid()) return std::strerror(err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return "fstat failed";
  // "link" can only come from an O_PATH | O_NOFOLLOW open of the link itself.
  return S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir" : "file";
}

// `depth` names of 255 bytes: 17 of them are longer than PATH_MAX.
std::vector<std::string> long_names(size_t depth) {
  // With the separators, 17 names take 17 × 256 = 4352 bytes, past the 4096 of PATH_MAX.
  return std::vector<std::string>(depth, std::string(255, 'd'));
}

// d/e/f (a file), d/l -> e, d/lf -> e/f, up -> .., and a directory deeper than PATH_MAX.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "d" / "e");
  write_text(root / "d" / "e" / "f", "f");
  fs::create_symlink("e", root / "d" / "l");
  fs::create_symlink("e/f", root / "d" / "lf");
  fs::create_symlink("..", root / "up");
  // A path from the top cannot be used past PATH_MAX, so each level is made and opened relative to
  // the descriptor of the one above.
  UniqueFd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& name : long_names(17)) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    at = UniqueFd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
}

struct Case {
  const char* rel;
  int flags;
  const char* expected;
};

// Every mismatch, as text: the same table must hold with and without openat2.
std::vector<std::string> run_cases(const fs::path& root) {
  // Any link inside the path gives ELOOP, "up" -> ".." included. A link as the last name is
  // refused too, unless O_NOFOLLOW asks for the link itself.
  const Case cases[] = {
      {"d/e/f", O_RDONLY, "file"},
      {"d/e", O_RDONLY | O_DIRECTORY, "dir"},
      {"d/e", O_PATH | O_DIRECTORY, "dir"},
      {"d/l/f", O_RDONLY, std::strerror(ELOOP)},
      {"d/l/f", O_PATH, std::strerror(ELOOP)},
      {"d/l", O_RDONLY, std::strerror(ELOOP)},
      {"d/l", O_PATH, std::strerror(ELOOP)},
      {"d/l", O_PATH | O_DIRECTORY, std::strerror(ELOOP)},
      {"d/l", O_RDONLY | O_DIRECTORY, std::strerror(ELOOP)},
      {"d/l", O_PATH | O_NOFOLLOW, "link"},
      {"d/lf", O_RDONLY, std::strerror(ELOOP)},
      {"up/d", O_PATH, std::strerror(ELOOP)},
      {"d/e/f/g", O_RDONLY, std::strerror(ENOTDIR)},
      {"d/missing/f", O_RDONLY, std::strerror(ENOENT)},
  };
  std::vector<std::string> mismatches;
  UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const Case& c : cases) {
    UniqueFd fd = open_beneath(top.get(), c.rel, c.flags);
    std::string got = outcome(fd, errno);
    if (got != c.expected) {
      // Flags are printed in decimal, so a failing line names the case by path and number.
      mismatches.push_back(std::string(c.rel) + " flags " + std::to_string(c.flags) + ": " + got);
    }
  }
  auto check = [&](const std::string& what, const UniqueFd& fd, const std::string& expected) {
    std::string got = outcome(fd, errno);
    if (got != expected) mismatches.push_back(what + ": " + got);
  };
  // PATH_MAX bytes plus the terminating NUL exceed the limit, so the expected error is
  // ENAMETOOLONG.
  check("PATH_MAX bytes", open_beneath(top.get(), std::string(PATH_MAX, 'a'), O_RDONLY),
        std::strerror(ENAMETOOLONG));
  // The embedded NUL must give EINVAL, not a silent open of "d".
  check("NUL", open_beneath(top.get(), std::string("d\0e", 3), O_RDONLY), std::strerror(EINVAL));
  std::vector<std::string> deep = long_names(17);
  std::vector<std::string_view> views(deep.begin(), deep.end());
  // Names are opened one at a time, so depth past PATH_MAX still reaches the directory.
  check("names past PATH_MAX", open_names_beneath(top.get(), views, O_PATH | O_DIRECTORY), "dir");
  // An empty list of names yields the top directory itself.
  check("no names", open_names_beneath(top.get(), {}, O_RDONLY | O_DIRECTORY), "dir");
  std::vector<std::string_view> through_link = {"d", "l", "f"};
  check("names through a link", open_names_beneath(top.get(), through_link, O_RDONLY),
        std::strerror(ELOOP));
  return mismatches;
}

TEST(OpenBeneath, FollowsNoLinkWithOpenat2) {
  TempDir dir;
  make_tree(dir.path());
  EXPECT_EQ(run_cases(dir.path()), std::vector<std::string>{});
}

TEST(OpenBeneath, FollowsNoLinkOneNameAtATimeWithoutOpenat2) {
  TempDir dir;
  make_tree(dir.path());
  std::string report = without_openat2([&] {
    std::string out;
    for (const std::string& m : run_cases(dir.path())) out += m + "\n";
    return out;
  });
  if (report == test::kNoSyscallFilter) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// Capture and restore give the same results on a kernel without openat2.
TEST(OpenBeneath, CaptureAndRestoreWithoutOpenat2) {
  TempDir dir;
  fs::path src = dir / "src";
  fs::create_directories(src / "a" / "b");
  write_text(src / "a" / "b" / "f", "deep");
  write_text(src / "top", "top", 0600);
  fs::create_symlink("../top", src / "a" / "up");
  MemoryBlobStore store;
  CaptureOptions options;
  options.root = src;
  Digest expected = capture_tree(options, store);
  // Counted by names alone, "d/x/../.." stays at the top (d, x, back, back). On disk, "d/x" leads
  // to the top, so the last ".." leaves the restore root.
  FsTree chained{"fs.tree.v1",
                 {FsTreeEntry{"d/x", "0777", 0, FsEntryKind::symlink, std::nullopt, ".."},
                  FsTreeEntry{"e", "0777", 0, FsEntryKind::symlink, std::nullopt, "d/x/../.."}}};
  Digest refused = store.put(fs_tree_bytes(chained));

  std::string report = without_openat2([&] {
    std::string out;
    if (capture_tree(options, store) != expected) out += "capture differs\n";
    fs::path copy = dir / "copy";
    restore_tree(store, expected, copy);
    if (test::read_text(copy / "a" / "b" / "f") != "deep" || mode_of(copy / "top") != 0600) {
      out += "restore differs\n";
    }
    // Restores of "expected" add nothing to the report, so on success the refusal text is all it
    // holds.
    out += error_text([&] { restore_tree(store, refused, dir / "refused"); });
    return out;
  });
  if (report == test::kNoSyscallFilter) GTEST_SKIP() << report;
  EXPECT_EQ(report,
            "CAS integrity check failed for symlink target d/x/../.. escapes restore root "
            "\u2014 refusing");
}

}  // namespace
}  // namespace qn
