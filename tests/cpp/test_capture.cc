#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/local_blob_store.h"
#include "core/unique_fd.h"
#include "syscall_filter.h"
#include "test_support.h"
#include "world/capture.h"
#include "world/ignore_rules.h"
#include "world/regular_file.h"
#include "world/walk.h"

namespace qn {
namespace {

using test::error_text;
using test::MemoryBlobStore;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

const std::vector<std::string> kSnapshotPatterns = {
    ".git/objects",  "target",      "node_modules", ".qncid", "__pycache__",
    ".pytest_cache", ".mypy_cache", ".ruff_cache",  ".tox",   ".coverage",
    ".venv",         ".DS_Store",   "*.pyc",        "*.pyo"};

CaptureOptions options_for(const fs::path& root,
                           std::vector<std::string> ignore = kSnapshotPatterns) {
  CaptureOptions o;
  o.root = root;
  o.ignore = std::move(ignore);
  return o;
}

std::vector<WalkEntry> walk(const CaptureOptions& o) {
  UniqueFd root = open_walk_root(o.root);
  return walk_tree(o, root.get());
}

std::vector<std::string> walked_rels(const CaptureOptions& o) {
  std::vector<std::string> out;
  for (const WalkEntry& e : walk(o)) out.push_back(e.rel);
  return out;
}

TEST(IgnoreRules, PatternsWithWildcardsAlsoActAsGlobs) {
  const IgnoreRules rules({"target", "*.pyc", "a{b,c}", "x?", "[ab]z", "dir/"});
  EXPECT_TRUE(rules.is_ignored("src/m.pyc"));
  EXPECT_TRUE(rules.is_ignored("xy"));
  EXPECT_TRUE(rules.is_ignored("q/bz"));
  // Braces are no wildcard: "a{b,c}" is a literal name.
  EXPECT_TRUE(rules.is_ignored("a{b,c}"));
  EXPECT_FALSE(rules.is_ignored("ab"));
  EXPECT_TRUE(rules.is_ignored("dir/f"));
  EXPECT_FALSE(rules.is_ignored("targets"));
  EXPECT_TRUE(GlobMatcher{"*.pyc"}.matches("a/b/c.pyc"));
  EXPECT_TRUE(GlobMatcher{"[ab]z"}.matches("bz"));
  EXPECT_FALSE(GlobMatcher{"*.pyc"}.matches("a.PYC"));
  EXPECT_TRUE(GlobMatcher{"\\*x"}.matches("*x"));
  EXPECT_FALSE(GlobMatcher{"\\*x"}.matches("ax"));
}

struct IgnoreCase {
  std::string rel;
  bool ignored;
};

TEST(IgnoreRules, SnapshotPatterns) {
  CaptureOptions o = options_for("/r");
  const IgnoreCase cases[] = {
      {"src/target/x.o", true},
      {"node_modules", true},
      {"a/node_modules/b/c", true},
      {".git/objects/ab/cd", true},
      {"sub/.git/objects", true},
      {"pkg/__pycache__", true},
      {"a/b/c.pyc", true},
      {"x.pyc", true},
      {"target", true},
      {".git", false},
      {".git/HEAD", false},
      {"targets", false},
      {"objects/.git", false},
      {"a.pyc.txt", false},
      {"", false},
  };
  for (const IgnoreCase& c : cases) {
    EXPECT_EQ(IgnoreRules(o.ignore).is_ignored(c.rel), c.ignored) << c.rel;
  }
}

TEST(IgnoreRules, LiteralPatternsMatchRunsOfWholeNames) {
  CaptureOptions o = options_for("/r", {"/", "", "//a//b/", "c"});
  IgnoreRules rules(o.ignore);
  EXPECT_TRUE(rules.is_ignored("x/a/b/y"));
  EXPECT_FALSE(rules.is_ignored("a/x/b"));
  EXPECT_FALSE(rules.is_ignored("ab"));
  EXPECT_FALSE(rules.is_ignored("cc/d"));
  // Names that are not UTF-8 take no part in the literal rule.
  EXPECT_FALSE(rules.is_ignored("c\xff"));
  EXPECT_TRUE(rules.is_ignored("\xff/c"));
}

class CaptureTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "root"; }
  void SetUp() override { fs::create_directory(root()); }

  FsTree capture(const fs::path& r) {
    Digest d = capture_tree(options_for(r), store_);
    return read_fs_tree(store_, d);
  }
  std::vector<std::string> paths(const FsTree& t) {
    std::vector<std::string> out;
    for (const FsTreeEntry& e : t.entries) out.push_back(e.path);
    return out;
  }

  TempDir dir_;
  MemoryBlobStore store_;
};

TEST_F(CaptureTest, EmptyMissingAndFileRootsGiveAnEmptyTree) {
  std::string empty = R"({"kind":"fs.tree.v1","entries":[]})";
  write_text(dir_ / "file", "x");
  for (fs::path r : {root(), dir_ / "missing", dir_ / "file", fs::path()}) {
    EXPECT_EQ(capture_tree(options_for(r), store_), Digest::of(empty)) << r;
  }
}

TEST_F(CaptureTest, ComponentOrderIgnoredDirsAndUnfollowedLinks) {
  fs::create_directories(root() / "a" / "b");
  write_text(root() / "a.txt", "t");
  write_text(root() / "a-1", "u");
  write_text(root() / "a" / "b" / "f", "f");
  fs::create_directories(root() / "node_modules" / "pkg");
  write_text(root() / "node_modules" / "pkg" / "index.js", "x");
  write_text(root() / "mod.pyc", "x");
  fs::create_directories(root() / ".git" / "objects" / "ab");
  write_text(root() / ".git" / "HEAD", "ref");
  fs::create_directory(root() / "empty");
  fs::create_directory_symlink("a", root() / "link_to_dir");
  EXPECT_EQ(walked_rels(options_for(root())),
            (std::vector<std::string>{".git", ".git/HEAD", "a", "a/b", "a/b/f", "a-1", "a.txt",
                                      "empty", "link_to_dir"}));

  // A root that is a link to a directory is entered; the paths still start with it.
  fs::create_directory_symlink(root(), dir_ / "root_link");
  std::vector<WalkEntry> via_link = walk(options_for(dir_ / "root_link"));
  ASSERT_EQ(via_link.size(), 9u);
  EXPECT_EQ(via_link[0].path, (dir_ / "root_link" / ".git").native());
  EXPECT_TRUE(S_ISLNK(via_link.back().type));
}

TEST_F(CaptureTest, EntriesCarryModesSizesBlobsAndTargets) {
  fs::create_directory(root() / "src");
  write_text(root() / "src" / "a.txt", "abc", 0644);
  write_text(root() / "run", "#!", 04755);
  write_text(root() / "secret", "", 0600);
  write_text(root() / "copy", "abc", 0644);
  fs::create_symlink("src/a.txt", root() / "latest");
  fs::create_symlink("../x", root() / "src" / "up");
  write_text(root() / "back\\slash", "b");
  write_text(root() / "bad\xff", "raw");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);

  FsTree t = capture(root());
  EXPECT_EQ(paths(t),
            (std::vector<std::string>{"back/slash", "bad\xef\xbf\xbd", "copy", "fifo", "latest",
                                      "run", "secret", "src", "src/a.txt", "src/up"}));
  auto entry = [&](std::string_view p) -> const FsTreeEntry& {
    for (const FsTreeEntry& e : t.entries)
      if (e.path == p) return e;
    throw std::runtime_error("no entry " + std::string(p));
  };
  EXPECT_EQ(entry("src/a.txt"),
            (FsTreeEntry{"src/a.txt", "0644", 3, FsEntryKind::file, Digest::of("abc"), {}}));
  EXPECT_EQ(entry("copy").blob, entry("src/a.txt").blob);
  EXPECT_EQ(entry("run").mode, "4755");
  EXPECT_EQ(entry("secret"),
            (FsTreeEntry{"secret", "0600", 0, FsEntryKind::file, Digest::of(""), {}}));
  EXPECT_EQ(entry("src").kind, FsEntryKind::dir);
  EXPECT_EQ(entry("src").size, 0u);
  EXPECT_FALSE(entry("src").blob);
  EXPECT_EQ(entry("src/up"),
            (FsTreeEntry{"src/up", "0777", 4, FsEntryKind::symlink, Digest::of("../x"), "../x"}));
  EXPECT_EQ(store_.get(*entry("latest").blob), "src/a.txt");
  EXPECT_EQ(entry("bad\xef\xbf\xbd").size, 3u);
  EXPECT_EQ(entry("fifo"), (FsTreeEntry{"fifo", "0644", 0, FsEntryKind::file, Digest::of(""), {}}));
}

TEST_F(CaptureTest, SocketsAreEmptyFiles) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = (root() / "sock").native();
  if (p.size() >= sizeof addr.sun_path) GTEST_SKIP() << "temporary path too long for a socket";
  std::copy(p.begin(), p.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  FsTree t = capture(root());
  ::close(s);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].kind, FsEntryKind::file);
  EXPECT_EQ(t.entries[0].blob, Digest::of(""));
}

TEST_F(CaptureTest, UnlistableDirectoryIsKeptWithoutContents) {
  if (test::running_as_root()) GTEST_SKIP() << "permission bits do not bind root";
  fs::create_directory(root() / "locked");
  write_text(root() / "locked" / "f", "x");
  ::chmod((root() / "locked").c_str(), 0);
  FsTree t = capture(root());
  EXPECT_EQ(paths(t), std::vector<std::string>{"locked"});
  EXPECT_EQ(t.entries[0].mode, "0000");
}

TEST_F(CaptureTest, UnreadableFileFailsWithTheOsError) {
  if (test::running_as_root()) GTEST_SKIP() << "permission bits do not bind root";
  write_text(root() / "f", "x", 0);
  EXPECT_EQ(error_text([&] { capture_tree(options_for(root()), store_); }),
            "io: Permission denied (os error 13)");
}

TEST_F(CaptureTest, VanishedOrSwappedEntriesFailTheCapture) {
  fs::path f = root() / "f";
  std::string vanished =
      "io: IO error for operation on " + f.native() + ": No such file or directory (os error 2)";
  UniqueFd dir = open_walk_root(root());
  EntryDirs dirs(dir.get());
  DeviceKinds devices;
  auto read_f = [&] { return store_regular_file(dir.get(), "f", f.native(), store_, devices); };
  // Removed after the walk: lstat fails.
  EXPECT_EQ(error_text([&] {
              capture_entry(WalkEntry{f.native(), "f", S_IFREG}, dirs, devices, store_);
            }),
            vanished);
  // Swapped for a link or a FIFO between lstat and the read: nothing is read through the link,
  // and the FIFO is not waited on.
  write_text(dir_ / "private", "key material");
  fs::create_symlink(dir_ / "private", f);
  EXPECT_EQ(error_text(read_f), vanished);
  fs::remove(f);
  ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
  EXPECT_EQ(error_text(read_f), vanished);
  fs::remove(f);
  // Opening a socket fails instead of giving a descriptor to check.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (f.native().size() < sizeof addr.sun_path) {
    std::copy(f.native().begin(), f.native().end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(error_text(read_f), vanished);
    fs::remove(f);
  }
  ::close(s);
  write_text(f, std::string(100000, 'z'));
  StoredBlob stored = read_f();
  EXPECT_EQ(stored.size, 100000u);
  EXPECT_EQ(store_.get(stored.digest), std::string(100000, 'z'));
}

// A directory swapped for a link between the walk and the capture: what lies below it has
// vanished, whether the link is the entry's own directory or one further up, and nothing behind
// the link is read.
TEST_F(CaptureTest, DirectorySwappedForALinkAfterTheWalkHasVanished) {
  fs::create_directories(root() / "zz" / "deeper");
  write_text(root() / "zz" / "passwd", "decoy");
  write_text(root() / "zz" / "deeper" / "passwd", "decoy");
  fs::create_directories(dir_ / "etc" / "deeper");
  write_text(dir_ / "etc" / "passwd", "secret");
  write_text(dir_ / "etc" / "deeper" / "passwd", "secret");
  UniqueFd fd = open_walk_root(root());
  std::vector<WalkEntry> walked = walk_tree(options_for(root()), fd.get());
  ASSERT_EQ(walked.size(), 4u);  // zz, zz/deeper, zz/deeper/passwd, zz/passwd

  fs::rename(root() / "zz", dir_ / "zz.real");
  fs::create_directory_symlink(dir_ / "etc", root() / "zz");
  EntryDirs dirs(fd.get());
  DeviceKinds devices;
  EXPECT_EQ(capture_entry(walked[0], dirs, devices, store_).kind, FsEntryKind::symlink);
  for (size_t i : {1, 2, 3}) {
    EXPECT_EQ(error_text([&] { capture_entry(walked[i], dirs, devices, store_); }),
              "io: IO error for operation on " + walked[i].path +
                  ": No such file or directory (os error 2)");
  }
  EXPECT_FALSE(store_.has(Digest::of("secret")));
}

// A lookup beneath the root that finds itself outside it (EXDEV: a directory on the way was moved
// out while the lookup ran, which the filter stands in for) has vanished too.
TEST_F(CaptureTest, ALookupThatLeftTheRootHasVanished) {
  fs::create_directories(root() / "a");
  write_text(root() / "a" / "f", "x");
  UniqueFd fd = open_walk_root(root());
  std::vector<WalkEntry> walked = walk_tree(options_for(root()), fd.get());
  ASSERT_EQ(walked.size(), 2u);  // a, a/f
  std::string report = test::without_syscall(SYS_openat2, EXDEV, [&] {
    EntryDirs dirs(fd.get());
    DeviceKinds devices;
    return error_text([&] { capture_entry(walked[1], dirs, devices, store_); });
  });
  if (report == test::kNoSyscallFilter) GTEST_SKIP() << report;
  EXPECT_EQ(report, "io: IO error for operation on " + walked[1].path +
                        ": No such file or directory (os error 2)");
}

// A store whose every put from a source throws what `fail` throws.
class FailingPutsStore final : public BlobStore {
 public:
  explicit FailingPutsStore(std::function<void()> fail) : fail_(std::move(fail)) {}
  Digest put(std::string_view bytes) override { return inner_.put(bytes); }
  StoredBlob put_from(BlobSource&) override {
    fail_();
    return StoredBlob{Digest::of(""), 0};
  }
  std::string get(const Digest& d) override { return inner_.get(d); }
  bool has(const Digest& d) override { return inner_.has(d); }
  uint64_t physical_bytes() override { return inner_.physical_bytes(); }

 private:
  std::function<void()> fail_;
  MemoryBlobStore inner_;
};

// What storing a file throws names the file when it is the file's own doing: its reads failing,
// a file that never holds still or has no end, memory running out while it is stored. The
// store's own errors pass as they are. A file read at once and one left, being large, for the
// compression after the other entries fail alike.
TEST_F(CaptureTest, AFilesOwnFailuresNameIt) {
  fs::create_directories(root() / "small");
  fs::create_directories(root() / "large");
  write_text(root() / "small" / "f", "state");
  write_text(root() / "large" / "f", std::string(size_t{5} << 20, 'z'));
  struct Case {
    std::function<void()> fail;
    std::string text;
    bool named;
  } cases[] = {
      {[] { throw SourceUnsettled(); }, "file kept changing while it was read", true},
      {[] { throw SourceEndless(); },
       "file has no end within 64 MiB, the most read of a file whose size is not its length", true},
      {[] { throw SourceError::from_errno(EIO); }, "Input/output error (os error 5)", true},
      {[] { throw MemoryExhausted("Allocation error : not enough memory"); },
       "Allocation error : not enough memory", true},
      {[] { throw std::bad_alloc(); }, "Cannot allocate memory (os error 12)", true},
      {[] { throw StoreError::io("failed to write whole buffer"); }, "failed to write whole buffer",
       false},
  };
  for (const Case& c : cases) {
    for (const char* dir : {"small", "large"}) {
      FailingPutsStore store(c.fail);
      std::string path = (root() / dir / "f").native();
      EXPECT_EQ(error_text([&] { capture_tree(options_for(root() / dir), store); }),
                "io: " + (c.named ? "IO error for operation on " + path + ": " : "") + c.text)
          << dir;
    }
  }
}

// A file whose look or read fails once it is open (a failing disk) fails the capture naming it.
TEST_F(CaptureTest, FailingLooksAndReadsOfAnOpenFileNameIt) {
  struct Call {
    const char* what;
    std::initializer_list<uint32_t> nrs;
  };
  // fstat is one call or the other, by the C library and the sanitizer's interceptors.
  const Call calls[] = {{"fstat",
                         {SYS_newfstatat,
#ifdef SYS_fstat
                          SYS_fstat
#endif
                         }},
                        {"pread", {SYS_pread64}}};
  for (size_t size : {size_t{100}, size_t{3} << 20}) {
    write_text(root() / "f", std::string(size, 'x'));
    std::string path = (root() / "f").native();
    UniqueFd dir = open_walk_root(root());
    for (const Call& call : calls) {
      std::string report = test::without_syscalls(call.nrs, EIO, [&] {
        DeviceKinds devices;
        return error_text([&] { store_regular_file(dir.get(), "f", path, store_, devices); });
      });
      if (report == test::kNoSyscallFilter) GTEST_SKIP() << report;
      EXPECT_EQ(report,
                "io: IO error for operation on " + path + ": Input/output error (os error 5)")
          << size << " " << call.what;
    }
  }
}

TEST_F(CaptureTest, TheStoresDataIsLeftOutWhereverItLies) {
  fs::path store = root() / "store";
  for (const char* dir : {"blobs/sha256/ab", "images", "sub"}) fs::create_directories(store / dir);
  write_text(store / "blobs" / "sha256" / "ab" / "b.zst", "blob");
  write_text(store / "images" / "i.json", "{}");
  write_text(store / "notes", "n");
  write_text(store / "sub" / "s", "s");
  fs::create_directories(root() / "sub" / "store" / "blobs");
  write_text(root() / "f", "f");
  fs::create_directory_symlink(store, dir_ / "store_link");
  // Stores elsewhere whose blobs, or blob files, are a link to a directory inside the root.
  fs::create_directories(root() / "data");
  fs::create_directories(dir_ / "linked_store");
  fs::create_directory_symlink(root() / "data", dir_ / "linked_store" / "blobs");
  fs::create_directories(dir_ / "linked_files" / "blobs");
  fs::create_directory_symlink(root() / "data", dir_ / "linked_files" / "blobs" / "sha256");
  // The tree but the linked stores' data.
  const std::vector<std::string> all_but_linked = {"f",
                                                   "store",
                                                   "store/blobs",
                                                   "store/blobs/sha256",
                                                   "store/blobs/sha256/ab",
                                                   "store/blobs/sha256/ab/b.zst",
                                                   "store/images",
                                                   "store/images/i.json",
                                                   "store/notes",
                                                   "store/sub",
                                                   "store/sub/s",
                                                   "sub",
                                                   "sub/store",
                                                   "sub/store/blobs"};
  std::vector<std::string> everything = all_but_linked;
  everything.insert(everything.begin(), "data");
  const std::vector<std::string> store_below = {"data", "f", "sub", "sub/store", "sub/store/blobs"};
  const std::vector<std::string> all_but_data = {"notes", "sub", "sub/s"};
  struct Case {
    fs::path from, store;
    std::vector<std::string> captured;
  } cases[] = {
      // Below the root the store's directory is left out whole, matched by what it is, however
      // it is named; another of the same name stays.
      {root(), store, store_below},
      {root(), dir_ / "store_link", store_below},
      {root(), root() / "sub" / ".." / "store" / "", store_below},
      // A root that is the store's directory, or a link to it, is captured but for the data.
      {store, store, all_but_data},
      {dir_ / "store_link", store, all_but_data},
      {store / "sub", store, {"s"}},
      // A root inside the data captures nothing.
      {store / "blobs", store, {}},
      {store / "blobs" / "sha256", dir_ / "store_link", {}},
      {store / "images", store, {}},
      {dir_ / "store_link" / "blobs", store, {}},
      {root() / "data", dir_ / "linked_store", {}},
      {root() / "data", dir_ / "linked_files", {}},
      // The data wherever it lies.
      {root(), dir_ / "linked_store", all_but_linked},
      {root(), dir_ / "linked_files", all_but_linked},
      // No store, or none there.
      {root(), fs::path(), everything},
      {root(), dir_ / "missing", everything},
      {root(), root() / "f", everything},
      // Directories of the same names elsewhere are captured as any other.
      {root() / "sub", store, {"store", "store/blobs"}},
  };
  for (const Case& c : cases) {
    CaptureOptions o = options_for(c.from);
    o.store_root = c.store;
    EXPECT_EQ(paths(read_fs_tree(store_, capture_tree(o, store_))), c.captured)
        << c.from << " " << c.store;
  }
}

// A put that fails for one content fails the capture with put's own error, and no tree is stored.
TEST_F(CaptureTest, FailingPutFailsTheCaptureAndStoresNoTree) {
  for (int i = 0; i < 200; ++i) write_text(root() / ("f" + std::to_string(i)), std::to_string(i));
  write_text(root() / "f150", "poison");
  MemoryBlobStore inner;
  test::FailingBlobStore store(inner, "poison", "failed to write whole buffer");
  EXPECT_EQ(error_text([&] { capture_tree(options_for(root()), store); }),
            "io: failed to write whole buffer");
  // At most the 199 other contents: a stored tree would be one blob more.
  EXPECT_LE(inner.count(), 199u);
}

// Records puts and flushes in the order they happen.
class OrderRecordingStore final : public BlobStore {
 public:
  Digest put(std::string_view bytes) override {
    Digest d = inner.put(bytes);
    std::lock_guard lock(mutex_);
    events.push_back(d.str());
    return d;
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    events.push_back("flush");
  }
  std::string get(const Digest& d) override { return inner.get(d); }
  bool has(const Digest& d) override { return inner.has(d); }
  uint64_t physical_bytes() override { return 0; }
  MemoryBlobStore inner;
  std::vector<std::string> events;

 private:
  std::mutex mutex_;
};

// Large new files are stored after the others; known ones cost no put. Every blob is stored,
// and the store flushed, before the tree that names them.
TEST_F(CaptureTest, LargeFilesAndTheTreeComeAfterTheOtherBlobs) {
  auto large = [](char seed) {
    std::string b(size_t{5} << 20, seed);
    for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<char>(i >> 12);
    return b;
  };
  OrderRecordingStore store;
  for (int i = 0; i < 100; ++i) write_text(root() / ("f" + std::to_string(i)), std::to_string(i));
  write_text(root() / "known", large('k'));
  write_text(root() / "new1", large('1'));
  std::string longer = large('2');
  longer.append("longer");
  write_text(root() / "new2", longer);
  Digest known = store.inner.put(large('k'));

  Digest tree_digest = capture_tree(options_for(root()), store);
  FsTree tree = read_fs_tree(store.inner, tree_digest);
  for (const FsTreeEntry& e : tree.entries) {
    std::string content = read_text(root() / e.path);
    EXPECT_EQ(e.size, content.size()) << e.path;
    EXPECT_EQ(e.blob->str(), Digest::of(content).str()) << e.path;
  }
  const std::vector<std::string>& ev = store.events;
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.back(), tree_digest.str());
  EXPECT_EQ(ev[ev.size() - 2], "flush");
  EXPECT_EQ(std::count(ev.begin(), ev.end(), known.str()), 0);
  // The new large files once the workers are done.
  std::vector<std::string> last_puts = {ev[ev.size() - 4], ev[ev.size() - 3]};
  std::sort(last_puts.begin(), last_puts.end());
  std::vector<std::string> large_new = {Digest::of(large('1')).str(), Digest::of(longer).str()};
  std::sort(large_new.begin(), large_new.end());
  EXPECT_EQ(last_puts, large_new);
}

// Under a low limit on open files only one deferred file stays open; the other is opened again
// beneath the root when stored, so it is stored as its path now names it, and not at all once
// its directory became a link.
TEST_F(CaptureTest, DeferredFilesPastTheDescriptorShareAreOpenedAgain) {
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = DeferredFiles::kShareOfLimit * 3 / 2;  // room for one kept open
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{was};

  fs::create_directory(root() / "d");
  std::vector<WalkEntry> walked;
  for (const char* name : {"a", "b"}) {
    write_text(root() / "d" / name, std::string("old ") + name);
    walked.push_back(WalkEntry{(root() / "d" / name).native(), std::string("d/") + name, S_IFREG});
  }
  UniqueFd root_fd = open_walk_root(root());
  // The store on disk: it trusts the size a file was hashed with.
  LocalBlobStore store(dir_ / "store");
  for (bool link : {false, true}) {
    DeferredFiles deferred(root_fd.get(), walked);
    for (size_t i = 0; i < walked.size(); ++i) {
      UniqueFd fd(::open(walked[i].path.c_str(), O_RDONLY | O_CLOEXEC));
      std::string content = read_text(walked[i].path);
      struct stat st;
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      deferred.add(i, std::move(fd),
                   SeenContent{StoredBlob{Digest::of(content), content.size()}, stamp_of(st)});
    }
    // Both replaced by new, larger files of the same names: a reopened file is stored whole, not
    // cut to the size the old one was hashed with.
    fs::create_directory(dir_ / "new");
    for (const char* name : {"a", "b"}) {
      write_text(dir_ / "new" / name, std::string("new ") + name + ", grown");
    }
    fs::rename(root() / "d", dir_ / "old");
    if (link) {
      fs::create_directory_symlink(dir_ / "new", root() / "d");
    } else {
      fs::rename(dir_ / "new", root() / "d");
    }
    std::vector<std::string> stored(walked.size());
    auto store_all = [&] {
      deferred.store_all(store, [&](size_t i, const StoredBlob& s) {
        stored[i] = store.get(s.digest);
        EXPECT_EQ(s.size, stored[i].size());
      });
    };
    if (link) {
      EXPECT_EQ(error_text(store_all), "io: IO error for operation on " + walked[1].path +
                                           ": No such file or directory (os error 2)");
    } else {
      store_all();
      EXPECT_EQ(stored, (std::vector<std::string>{"old a", "new b, grown"}));
    }
    fs::remove_all(dir_ / "old");
    fs::remove_all(dir_ / "new");
  }
}

}  // namespace
}  // namespace qn
