#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/manifest_io.h"
#include "core/store.h"
#include "core/unique_fd.h"
#include "syscall_filter.h"
#include "test_support.h"
#include "world/capture.h"
#include "world/checkout.h"
#include "world/entry_path.h"
#include "world/fs_tree.h"
#include "world/ignore_rules.h"
#include "world/restore.h"
#include "world/tree_builder.h"

namespace qn {
namespace {

using test::error_text;
using test::MemoryBlobStore;
using test::mode_of;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

constexpr const char* kIntegrity = "CAS integrity check failed for ";

FsTreeEntry dir(std::string path, std::string mode = "0755") {
  return {std::move(path), std::move(mode), 0, FsEntryKind::dir, std::nullopt, std::nullopt};
}
FsTreeEntry file(std::string path, std::optional<Digest> blob, std::string mode = "0644") {
  return {std::move(path), std::move(mode), 0, FsEntryKind::file, std::move(blob), std::nullopt};
}
FsTreeEntry link(std::string path, std::optional<std::string> target) {
  return {std::move(path), "0777", 0, FsEntryKind::symlink, std::nullopt, std::move(target)};
}

std::vector<std::string> names_in(const fs::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The path checks the tree builder runs on every entry.
TEST(EntryNames, SplitsRelativePathsAndRefusesEscapes) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(entry_names("a/b"), (Names{"a", "b"}));
  EXPECT_EQ(entry_names("./a"), (Names{"a"}));
  EXPECT_EQ(entry_names("a/./b"), (Names{"a", "b"}));
  EXPECT_EQ(entry_names("a//b/"), (Names{"a", "b"}));
  EXPECT_EQ(entry_names(""), Names{});
  EXPECT_EQ(entry_names("./."), Names{});
  EXPECT_EQ(error_text([&] { entry_names("/etc/x"); }),
            std::string(kIntegrity) + "fs.tree entry has absolute path /etc/x \u2014 refusing");
  for (const char* p : {"..", "a/../b", "a/..", "../x"}) {
    EXPECT_EQ(error_text([&] { entry_names(p); }), std::string(kIntegrity) + "fs.tree entry path " +
                                                       p + " contains `..` \u2014 refusing");
  }
}

TEST(CheckTargetDepth, CountsDepthLexically) {
  struct Case {
    const char* link;
    const char* target;
    bool ok;
  } cases[] = {
      {"top", "../x", false},      {"sub/l", "../x", true},
      {"sub/l", "a/../b", true},   {"top", "./x", true},
      {"sub/l", "../../x", false}, {"top", "a/../..", false},
      {"a/b/l", "../..", true},    {"a/b/l", "x/../../../..", false},
      {"top", "", true},           {"sub//./l", "..", true},
      {"top", "a//..", true},
  };
  for (const Case& c : cases) {
    std::string err =
        error_text([&] { check_symlink_target(entry_names(c.link).size() - 1, c.target); });
    if (c.ok) {
      EXPECT_EQ(err, "<no error>") << c.link << " -> " << c.target;
    } else {
      EXPECT_EQ(err, std::string(kIntegrity) + "symlink target " + c.target +
                         " escapes restore root \u2014 refusing");
    }
  }
}

TEST(RestoreMode, ParsesOctalTextOrFallsBack) {
  struct Case {
    const char* text;
    uint32_t mode;
  } cases[] = {{"0755", 0755},
               {"755", 0755},
               {"+755", 0755},
               {"17777", 07777},
               {"0", 0},
               {"0o755", 0644},
               {"rwxr-xr-x", 0644},
               {"", 0644},
               {"-1", 0644},
               {" 755", 0644},
               {"+", 0644},
               {"++7", 0644},
               {"8", 0644},
               {"37777777777", 07777},
               {"40000000000", 0644},
               {"0000000000000000000000755", 0755}};
  for (const Case& c : cases) EXPECT_EQ(parse_mode_text(c.text), c.mode) << c.text;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "outside");
    fs::create_directory(dir_ / "work");
  }
  fs::path target() const { return dir_ / "work" / "out"; }
  std::string plant_at_target_outcomes(const Digest& d);
  std::string refused_three_times() const;
  Digest put(const FsTree& tree) { return store_.put(fs_tree_bytes(tree)); }
  Digest put(std::vector<FsTreeEntry> entries) {
    return put(FsTree{"fs.tree.v1", std::move(entries)});
  }
  std::string restore(const Digest& d) {
    return error_text([&] { restore_tree(store_, d, target()); });
  }
  std::vector<std::string> staging_dirs() {
    std::vector<std::string> out = names_in(dir_ / "work");
    std::string prefix = ".qn-restore." + std::to_string(::getpid()) + ".";
    for (const std::string& n : out) {
      EXPECT_TRUE(n.size() > prefix.size() && n.starts_with(prefix) &&
                  n.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
          << n;
    }
    return out;
  }

  TempDir dir_;
  MemoryBlobStore store_;
};

struct HostileCase {
  const char* name;
  std::vector<FsTreeEntry> entries;
  std::string error;
  bool staged = true;  // whether the staging directory was made before the refusal
  const char* kind = "fs.tree.v1";
};

class HostileTrees : public RestoreTest, public ::testing::WithParamInterface<HostileCase> {};

// Whatever a stored tree says, nothing is written outside the staging directory and the target
// is never created.
TEST_P(HostileTrees, AreRefusedWithoutTouchingAnythingOutsideStaging) {
  const HostileCase& c = GetParam();
  store_.put("data");
  EXPECT_EQ(restore(put(FsTree{c.kind, c.entries})), c.error);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"outside", "work"}));
  EXPECT_TRUE(names_in(dir_ / "outside").empty());
  EXPECT_EQ(staging_dirs().size(), c.staged ? 1u : 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
}

const Digest kData = Digest::of("data");
std::string integrity(std::string text) { return kIntegrity + text; }

// `depth` names of 255 bytes joined by "/": 16 of them make a path of 4095 bytes, so that any
// name below it takes the path from the top past PATH_MAX.
std::string long_dirs(size_t depth) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += (i ? "/" : "") + std::string(255, 'd');
  return out;
}
std::string climbs(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += i ? "/.." : "..";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTrees,
    ::testing::Values(
        HostileCase{"AbsolutePath",
                    {file("/etc/x", kData)},
                    integrity("fs.tree entry has absolute path /etc/x \u2014 refusing")},
        HostileCase{"ParentPath",
                    {file("../outside/x", kData)},
                    integrity("fs.tree entry path ../outside/x contains `..` \u2014 refusing")},
        HostileCase{"InnerParentDir",
                    {dir("a/../../outside")},
                    integrity("fs.tree entry path a/../../outside contains `..` \u2014 refusing")},
        HostileCase{"LinkClimbsOut",
                    {link("top", "../outside")},
                    integrity("symlink target ../outside escapes restore root \u2014 refusing")},
        // Each target alone stays inside; on disk "e" reaches the staging directory's parent.
        HostileCase{"ChainedLinks",
                    {link("d/x", ".."), link("e", "d/x/../../outside")},
                    integrity("symlink target d/x/../../outside escapes restore root \u2014 "
                              "refusing")},
        // As above, deeper than a path from the top can be looked up: the kernel, starting in
        // the links' own directory, still reaches the staging directory's parent through "y".
        HostileCase{"ChainedLinksBeyondPathMax",
                    {link(long_dirs(16) + "/x", climbs(16)), link(long_dirs(16) + "/y", "x/..")},
                    integrity("symlink target x/.. escapes restore root \u2014 refusing")},
        HostileCase{"LinkToTopThenUp",
                    {link("d", "."), link("e", "d/..")},
                    integrity("symlink target d/.. escapes restore root \u2014 refusing")},
        HostileCase{"FileUnderEarlierLink",
                    {dir("sub"), link("d", "sub"), file("d/f", kData)},
                    integrity("fs.tree entry d/f passes through symbolic link d \u2014 refusing")},
        HostileCase{"FileOverLink",
                    {link("l", "sub"), file("l", kData)},
                    integrity("fs.tree entry l passes through symbolic link l \u2014 refusing")},
        HostileCase{"LinkUnderLink",
                    {link("d", "."), link("d/x", "y")},
                    integrity("fs.tree entry d/x passes through symbolic link d \u2014 refusing")},
        HostileCase{
            "DuplicateLink", {link("l", "a"), link("l", "b")}, "io: File exists (os error 17)"},
        HostileCase{"WrongKind",
                    {file("f", kData)},
                    integrity("expected fs.tree.v1, got fs.tree.v2"),
                    false,
                    "fs.tree.v2"},
        HostileCase{"MissingBlob",
                    {file("f", Digest::of("absent"))},
                    "io: No such file or directory (os error 2)"},
        HostileCase{
            "FileWithoutBlob", {file("f", std::nullopt)}, integrity("file entry f missing blob")},
        HostileCase{"LinkWithoutTarget",
                    {link("l", std::nullopt)},
                    integrity("symlink entry l missing link_target")},
        HostileCase{"NulInName",
                    {file(std::string("a\0b", 3), kData)},
                    "io: file name contained an unexpected NUL byte"},
        HostileCase{"FileAtTop", {file(".", kData)}, "io: Is a directory (os error 21)"},
        HostileCase{"FileBelowFile",
                    {file("f", kData), file("f/g", kData)},
                    "io: File exists (os error 17)"},
        HostileCase{"LinkBelowFile",
                    {file("f", kData), link("f/l", "x")},
                    "io: File exists (os error 17)"}),
    [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

TEST_F(RestoreTest, AcceptedLinksAndLoopsRestore) {
  Digest d = put({link("sub/l", "../x"), link("sub/l2", "a/../b"), link("top", "./x"),
                  link("a", "b"), link("b", "a"), link("self", "self"), link("up", "sub/..")});
  EXPECT_EQ(restore(d), "<no error>");
  EXPECT_EQ(fs::read_symlink(target() / "sub" / "l"), "../x");
  EXPECT_EQ(fs::read_symlink(target() / "self"), "self");
  EXPECT_EQ(fs::read_symlink(target() / "up"), "sub/..");
}

// Links are followed from their own directory, so a tree deeper than PATH_MAX is judged like a
// shallow one; a target name too long to exist ends the resolution like a missing one.
TEST_F(RestoreTest, LinksDeeperThanPathMaxAreFollowedFromTheirDirectory) {
  std::string deep = long_dirs(16);
  Digest d = put({link(deep + "/top", climbs(16)), link(deep + "/here", "top/" + long_dirs(2)),
                  link(deep + "/long", std::string(300, 'n') + "/../" + climbs(16))});
  EXPECT_EQ(restore(d), "<no error>");
}

TEST_F(RestoreTest, AbsoluteLinksAreSkippedWithAWarning) {
  Digest d = put({link("etc", "/etc/passwd"), file("f", store_.put("x"))});
  ::testing::internal::CaptureStderr();
  std::string err = restore(d);
  std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "<no error>");
  EXPECT_EQ(warned,
            "warning: skipped absolute symlink etc -> /etc/passwd (pass "
            "--allow-absolute-symlinks to restore)\n");
  EXPECT_EQ(names_in(target()), std::vector<std::string>{"f"});
}

TEST_F(RestoreTest, ExistingTargetIsRefusedBeforeAnythingIsCreated) {
  Digest d = put({file("f", store_.put("x"))});
  write_text(dir_ / "outside" / "file", "keep");
  fs::create_symlink(dir_ / "outside" / "file", dir_ / "work" / "link");
  for (fs::path t : {dir_ / "outside" / "file", dir_ / "outside", dir_ / "work" / "link"}) {
    EXPECT_EQ(error_text([&] { restore_tree(store_, d, t); }),
              "io: restore_tree refuses to overwrite existing path " + t.native());
  }
  EXPECT_EQ(names_in(dir_ / "work"), std::vector<std::string>{"link"});
  EXPECT_EQ(read_text(dir_ / "outside" / "file"), "keep");
}

TEST_F(RestoreTest, DanglingLinkAtTargetFailsAtTheRenameAndLeavesStaging) {
  Digest d = put({file("f", store_.put("x"))});
  fs::create_symlink(dir_ / "nowhere", target());
  EXPECT_EQ(restore(d), "io: restore_tree refuses to overwrite existing path " + target().native());
  EXPECT_EQ(fs::read_symlink(target()), dir_ / "nowhere");
  EXPECT_EQ(names_in(dir_ / "work").size(), 2u);
}

// Runs `plant` (once) when the blob `trigger` is read, just before the file it fills is made:
// the moment another process could put a name in the staging directory or at the target.
class PlantingBlobStore final : public BlobStore {
 public:
  PlantingBlobStore(BlobStore& inner, Digest trigger, std::function<void()> plant)
      : inner_(inner), trigger_(std::move(trigger)), plant_(std::move(plant)) {}

  Digest put(std::string_view bytes) override { return inner_.put(bytes); }
  std::string get(const Digest& d) override {
    if (d == trigger_) std::call_once(once_, plant_);
    return inner_.get(d);
  }
  bool has(const Digest& d) override { return inner_.has(d); }
  uint64_t physical_bytes() override { return inner_.physical_bytes(); }

 private:
  BlobStore& inner_;
  Digest trigger_;
  std::function<void()> plant_;
  std::once_flag once_;
};

enum class Plant { hard_link, fifo, file, link };

// Puts `what` at `at` below the one staging directory in `work`; "replace:" before `at` removes
// what is there first. The hard link and the link lead to `outside`.
void plant(const fs::path& work, std::string at, Plant what, const fs::path& outside) {
  std::vector<std::string> staging = names_in(work);
  if (staging.size() != 1) return;
  fs::path p = work / staging[0];
  if (at.starts_with("replace:")) {
    at = at.substr(8);
    ::unlink((p / at).c_str());
  }
  p /= at;
  switch (what) {
    case Plant::hard_link:
      ::link(outside.c_str(), p.c_str());
      break;
    case Plant::fifo:
      ::mkfifo(p.c_str(), 0666);
      break;
    case Plant::file:
      ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      break;
    case Plant::link:
      ::symlink(outside.c_str(), p.c_str());
      break;
  }
}

struct PlantCase {
  const char* name;
  std::vector<FsTreeEntry> entries;
  Plant what;
  std::string at;
  std::string error;  // or "<no error>": then "dup" holds "b" with mode 0640
};

class PlantedNames : public RestoreTest, public ::testing::WithParamInterface<PlantCase> {};

// A name another process puts in the staging directory before a file is made there is never
// opened: the entry is refused, or, where the tree itself wrote a file at that place before,
// the name is replaced. Nothing outside changes, and a FIFO does not block the restore.
TEST_P(PlantedNames, AreRefusedOrReplacedWithoutTouchingAnythingOutside) {
  const PlantCase& c = GetParam();
  for (const char* bytes : {"a", "b", "c"}) store_.put(bytes);
  fs::path outside = dir_ / "outside" / "file";
  write_text(outside, "outside", 0600);
  fs::path work = dir_ / "work";
  PlantingBlobStore planting(store_, Digest::of("b"), [&] { plant(work, c.at, c.what, outside); });
  Digest d = put(c.entries);
  EXPECT_EQ(error_text([&] { restore_tree(planting, d, target()); }), c.error);
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_EQ(mode_of(outside), 0600u);
  EXPECT_EQ(names_in(dir_ / "outside"), std::vector<std::string>{"file"});
  if (c.error == "<no error>") {
    EXPECT_EQ(read_text(target() / "dup"), "b");
    EXPECT_EQ(mode_of(target() / "dup"), 0640u);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
  }
}

const std::vector<FsTreeEntry> kApart = {file("f/a", Digest::of("a")), file("f/b", Digest::of("b")),
                                         file("f/c", Digest::of("c"))};
// Two entries for "f/a": the files are written one by one in list order.
const std::vector<FsTreeEntry> kInOrder = {
    file("f/a", Digest::of("a")), file("f/b", Digest::of("b")), file("f//a", Digest::of("c"))};
const std::vector<FsTreeEntry> kTwice = {file("dup", Digest::of("a"), "0600"),
                                         file("./dup", Digest::of("b"), "0640")};
const std::string kTaken =
    integrity("fs.tree entry f/b finds its name in the staging directory taken \u2014 refusing");

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedNames,
    ::testing::Values(
        PlantCase{"HardLinkOnPool", kApart, Plant::hard_link, "f/b", kTaken},
        PlantCase{"FifoOnPool", kApart, Plant::fifo, "f/b", kTaken},
        PlantCase{"FileOnPool", kApart, Plant::file, "f/b", kTaken},
        PlantCase{"LinkOnPool", kApart, Plant::link, "f/b",
                  integrity("fs.tree entry f/b passes through symbolic link f/b \u2014 refusing")},
        PlantCase{"HardLinkInListOrder", kInOrder, Plant::hard_link, "f/b", kTaken},
        PlantCase{"FifoInListOrder", kInOrder, Plant::fifo, "f/b", kTaken},
        PlantCase{"HardLinkOverOwnFile", kTwice, Plant::hard_link, "replace:dup", "<no error>"},
        PlantCase{"FifoOverOwnFile", kTwice, Plant::fifo, "replace:dup", "<no error>"},
        PlantCase{"LinkOverOwnFile", kTwice, Plant::link, "replace:dup", "<no error>"}),
    [](const ::testing::TestParamInfo<PlantCase>& row) { return std::string(row.param.name); });

// Restores `d` (a tree of one file "f" holding "a") three times, while an empty directory, a
// dangling link and a file in turn appear at the target as the file is made. Returns each
// restore's error text on a line, and what went wrong beside it: the planted path changed, or
// the tree not left in the staging directory.
std::string RestoreTest::plant_at_target_outcomes(const Digest& d) {
  std::function<void()> plants[] = {
      [&] { fs::create_directory(target()); },
      [&] { fs::create_symlink(dir_ / "nowhere", target()); },
      [&] { write_text(target(), "theirs"); },
  };
  std::string out;
  for (const auto& plant_target : plants) {
    fs::remove_all(dir_ / "work");
    fs::create_directory(dir_ / "work");
    PlantingBlobStore planting(store_, Digest::of("a"), plant_target);
    out += error_text([&] { restore_tree(planting, d, target()); }) + "\n";
    fs::file_status planted = fs::symlink_status(target());
    if (!fs::is_symlink(planted) && !fs::is_empty(target()) && read_text(target()) != "theirs") {
      out += "planted path changed\n";
    }
    std::vector<std::string> left = names_in(dir_ / "work");
    if (left.size() != 2 || read_text(dir_ / "work" / left[0] / "f") != "a") {
      out += "tree not left in the staging directory\n";
    }
  }
  return out;
}

std::string RestoreTest::refused_three_times() const {
  std::string refused = "io: restore_tree refuses to overwrite existing path " + target().native();
  return refused + "\n" + refused + "\n" + refused + "\n";
}

// A path that appears at the target while the tree is built is kept, even an empty directory
// or a dangling link, and the restore is refused as for a target there from the start; the tree
// stays in the staging directory.
TEST_F(RestoreTest, PathAppearingAtTheTargetMeanwhileIsKept) {
  store_.put("a");
  Digest d = put({file("f", Digest::of("a"))});
  EXPECT_EQ(plant_at_target_outcomes(d), refused_three_times());
}

// Where the filesystem takes no rename flags (NFS, CephFS), the restore still succeeds, and a
// path that appears at the target meanwhile is still kept and refused.
TEST_F(RestoreTest, WithoutRenameFlagsNothingAtTheTargetIsReplaced) {
  store_.put("a");
  Digest d = put({file("f", Digest::of("a"))});
  std::string report = test::without_syscall(SYS_renameat2, EINVAL, [&] {
    std::string out;
    restore_tree(store_, d, dir_ / "plain");
    if (read_text(dir_ / "plain" / "f") != "a") out += "plain restore differs\n";
    return out + plant_at_target_outcomes(d);
  });
  if (report == test::kNoSyscallFilter) GTEST_SKIP() << report;
  EXPECT_EQ(report, refused_three_times());
}

TEST_F(RestoreTest, PathsModesAndDuplicatesFollowTheTreeOrder) {
  mode_t mask = ::umask(022);
  Digest x = store_.put("x"), y = store_.put("yy");
  FsTreeEntry sized = file("sized", x);
  sized.size = 999;
  FsTreeEntry with_target = file("with_target", x);
  with_target.link_target = "elsewhere";
  FsTreeEntry link_mode = link("l", "sized");
  link_mode.mode = "0000";
  Digest d =
      put({file("./a", x), file("b/./c//d", x, "0444"), file("dup", x, "0600"),
           file("dup", y, "0640"), file("odd", x, "rwxr-xr-x"), sized, with_target, link_mode});
  fs::path t = dir_ / "work" / "new" / "parents" / "out";
  EXPECT_EQ(error_text([&] { restore_tree(store_, d, t); }), "<no error>");
  ::umask(mask);
  EXPECT_EQ(read_text(t / "a"), "x");
  EXPECT_EQ(read_text(t / "b" / "c" / "d"), "x");
  EXPECT_EQ(mode_of(t / "b" / "c" / "d"), 0444u);
  EXPECT_EQ(mode_of(t / "b"), 0755u);  // made for the file: 0777 less the umask
  EXPECT_EQ(mode_of(dir_ / "work" / "new"), 0755u);
  EXPECT_EQ(read_text(t / "dup"), "yy");
  EXPECT_EQ(mode_of(t / "dup"), 0640u);
  EXPECT_EQ(mode_of(t / "odd"), 0644u);
  EXPECT_EQ(read_text(t / "sized"), "x");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "with_target")));
  EXPECT_EQ(mode_of(t / "l"), 0777u);
  EXPECT_EQ(mode_of(t / "sized"), 0644u);
}

TEST_F(RestoreTest, EmptyTreeGivesAnEmptyDirectory) {
  EXPECT_EQ(restore(put(std::vector<FsTreeEntry>{})), "<no error>");
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_TRUE(names_in(target()).empty());
  EXPECT_EQ(names_in(dir_ / "work"), std::vector<std::string>{"out"});
}

// Directory modes come last, deepest first, so a read-only directory that holds files restores.
// Restores in a child so that the umask and, as root, the user can change.
void restore_read_only_tree(MemoryBlobStore& store, const fs::path& work, bool as_nobody) {
  Digest f = store.put("f");
  // "dup" is first given a mode that bars its owner from reading or searching it; the later
  // entry still reaches it.
  FsTree tree{"fs.tree.v1",
              {dir("ro", "0555"), dir("ro/sub", "0500"), file("ro/sub/g", f, "0444"),
               file("ro/f", f, "0400"), dir("ro", "0551"), dir("implicit/deep", "0700"),
               file("implicit/h", f), dir("dup", "0100"), dir("a"), dir("dup", "0750")}};
  Digest d = store.put(fs_tree_bytes(tree));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::umask(0277);  // directories would come out without write permission for their owner
    fs::path t = work / "out";
    try {
      restore_tree(store, d, t);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "restore failed: %s\n", e.what());
      ::_exit(3);
    }
    bool ok = mode_of(t / "ro") == 0551 && mode_of(t / "ro" / "sub") == 0500 &&
              mode_of(t / "ro" / "f") == 0400 && mode_of(t / "ro" / "sub" / "g") == 0444 &&
              mode_of(t / "implicit") == 0500 && mode_of(t / "implicit" / "deep") == 0700 &&
              mode_of(t / "dup") == 0750 && mode_of(t) == 0500;
    ::_exit(ok ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RestoreTest, ReadOnlyDirectoriesRestoreWithTheirModes) {
  restore_read_only_tree(store_, dir_ / "work", false);
}

TEST_F(RestoreTest, ReadOnlyDirectoriesRestoreForAnOrdinaryUser) {
  if (!test::running_as_root()) {
    restore_read_only_tree(store_, dir_ / "work", false);
    return;
  }
  // The child gives up root; everything it needs must be open to any user.
  ::chmod(dir_.path().c_str(), 0777);
  ::chmod((dir_ / "work").c_str(), 0777);
  restore_read_only_tree(store_, dir_ / "work", true);
}

// A directory swapped for a link between the restore and the mode pass: no mode reaches
// anything outside, and the restore is refused.
TEST_F(RestoreTest, DirectorySwappedForALinkBeforeTheModePassIsRefused) {
  struct Swap {
    const char* swapped;
    const char* link_to;  // below dir_/outside
    const char* refusal;
  } swaps[] = {
      {"d", "", "fs.tree entry d/v passes through symbolic link d \u2014 refusing"},
      {"d/v", "v", "fs.tree entry d/v passes through symbolic link d/v \u2014 refusing"},
  };
  fs::path victim = dir_ / "outside" / "v";
  fs::create_directory(victim);
  FsTree tree{"fs.tree.v1", {dir("d", "0755"), dir("d/v", "0777")}};
  for (const Swap& swap : swaps) {
    ::chmod(victim.c_str(), 0700);
    ::chmod((dir_ / "outside").c_str(), 0700);
    fs::path staging = dir_ / "work" / ("staging-" + std::to_string(&swap - swaps));
    fs::create_directory(staging);
    TreeBuilder builder(store_, staging);
    builder.make_dirs(tree);
    builder.place_files_and_links(tree);
    builder.check_links();
    fs::rename(staging / swap.swapped, staging / "moved");
    fs::create_directory_symlink(dir_ / "outside" / swap.link_to, staging / swap.swapped);
    EXPECT_EQ(error_text([&] { builder.apply_dir_modes(); }), integrity(swap.refusal));
    EXPECT_EQ(mode_of(victim), 0700u);
    EXPECT_EQ(mode_of(dir_ / "outside"), 0700u);
  }
}

// The modes of a directory named many times, and of one deeper than PATH_MAX, restore; what is
// kept per entry is a few words, whatever the length of its path.
TEST_F(RestoreTest, ManyEntriesOfOneDeepDirectory) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += i ? "/d" : "d";
  std::vector<FsTreeEntry> entries(200, dir(deep, "0700"));
  entries.push_back(dir(deep, "0750"));
  entries.push_back(dir(long_dirs(17), "0711"));
  EXPECT_EQ(restore(put(entries)), "<no error>");
  auto mode_below = [&](const std::string& path) {
    UniqueFd at(::open(target().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string_view> names = path_names(path);
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      at = UniqueFd(::openat(at.get(), std::string(names[i]).c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st;
    if (::fstatat(at.get(), std::string(names.back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return 0u;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
  };
  EXPECT_EQ(mode_below(deep), 0750u);
  EXPECT_EQ(mode_below(long_dirs(17)), 0711u);
}

// Links that all go through one long chain: each link on disk is followed once, so the check
// costs the tree's size; a chain that climbs out through them is still refused.
TEST_F(RestoreTest, LinksThroughOneLongChain) {
  std::string down = "b", up = "..";
  for (int i = 1; i < 200; ++i) {
    down += "/x";
    up += "/..";
  }
  std::string through = "a";
  for (int i = 1; i < 70; ++i) through += "/a";
  std::vector<FsTreeEntry> entries = {dir(down), link("a", down + "/" + up)};
  for (int i = 0; i < 100; ++i) entries.push_back(link("l" + std::to_string(i), through));
  EXPECT_EQ(restore(put(entries)), "<no error>");
  EXPECT_EQ(fs::read_symlink(target() / "l99"), through);

  fs::remove_all(target());
  entries.push_back(link("out", through + "/.."));
  EXPECT_EQ(restore(put(entries)),
            integrity("symlink target " + through + "/.. escapes restore root \u2014 refusing"));
}

// Capture, restore, capture again: the same tree document, so the same paths, bytes, modes and
// link targets.
TEST_F(RestoreTest, RoundTripGivesBackTheSameTree) {
  fs::path src = dir_ / "src";
  fs::create_directories(src / "pkg" / "deep" / "er");
  fs::create_directories(src / "empty");
  fs::create_directories(src / "vendor" / "lib");
  write_text(src / "README", "hello\n");
  write_text(src / "run.sh", "#!/bin/sh\n", 0755);
  write_text(src / "suid", "s", 04755);
  write_text(src / "empty_file", "");
  write_text(src / "pkg" / "deep" / "er" / "leaf", "leaf", 0600);
  std::string binary;
  for (uint32_t i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7919u) % 251u));
  write_text(src / "pkg" / "blob.bin", binary);
  write_text(src / "vendor" / "lib" / "gen.py", "x = 1\n", 0444);
  fs::create_symlink("../README", src / "pkg" / "readme");
  fs::create_symlink("pkg/deep", src / "deep_link");
  fs::create_symlink("missing", src / "dangling");
  ::chmod((src / "vendor" / "lib").c_str(), 0555);
  ::chmod((src / "vendor").c_str(), 0555);
  ::chmod((src / "empty").c_str(), 0700);

  CaptureOptions o;
  o.root = src;
  Digest first = capture_tree(o, store_);
  EXPECT_EQ(restore(first), "<no error>");
  o.root = target();
  EXPECT_EQ(capture_tree(o, store_), first);
  EXPECT_EQ(read_text(target() / "pkg" / "blob.bin"), binary);
}

// The checkout checks the CID, reads the manifest, and only then looks at the target.
TEST(CheckoutTree, RestoresTheImagesTreeAfterCheckingCidAndManifest) {
  TempDir tmp;
  std::shared_ptr<QnStore> store = QnStore::open(tmp / "store");
  FsTree tree{"fs.tree.v1",
              {dir("src"), file("src/a.txt", store->cas->put("abc")), link("latest", "src/a.txt")}};
  Manifest m;
  m.world.fs = write_fs_tree(tree, *store->cas);
  Digest cid = put_manifest(*store, m);

  fs::path target = tmp / "out";
  checkout_tree(*store, cid.str(), target);
  EXPECT_EQ(read_text(target / "src" / "a.txt"), "abc");
  EXPECT_EQ(fs::read_symlink(target / "latest"), "src/a.txt");

  // The target exists now: a bad CID and a missing image are still reported first.
  EXPECT_EQ(error_text([&] { checkout_tree(*store, "abc", target); }),
            "invalid digest: missing sha256: prefix in \"abc\"");
  EXPECT_EQ(error_text([&] { checkout_tree(*store, Digest::of("none").str(), target); }),
            "io: No such file or directory (os error 2)");
  EXPECT_EQ(error_text([&] { checkout_tree(*store, cid.str(), target); }),
            "io: restore_tree refuses to overwrite existing path " + target.native());
}

}  // namespace
}  // namespace qn
