/*
 * Tests merge_world, the three-way merge of filesystem trees A, B and ancestor X held in the blob
 * store. A table of single-path cases builds trees of at most one entry from Shapes and checks
 * what the merged tree holds at that path, whether the path counted as clean and which
 * WorldConflict was reported. Later tests cover the marker text, path order and duplicate entries,
 * the order of conflicts, empty trees, which blobs a merge reads and how store errors end a merge.
 * Where file contents conflict, a marker file is built by conflict_marker_text from
 * render_blob_text of each side.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/store_error.h"
#include "merge/world.h"
#include "merge_test_store.h"
#include "world/fs_tree.h"

namespace qn {
namespace {

using test::dir_entry;
using test::file_entry;
using test::put_tree;
using test::symlink_entry;
using test::TempStore;

// Fills the A or B slot of a WorldConflict when that side has no blob at the path, either because
// the path is absent or because it holds a directory.
const Digest kZero = Digest::of("");

// One side's entry at the path under test: a file with content, a directory or a symlink.
struct Shape {
  enum Kind { file, dir, link } kind;
  std::string text;  // file content or link target
  std::string mode;
};
// The helpers give default modes of 0644 for files, 0755 for directories and 0777 for symlinks.
Shape F(std::string content, std::string mode = "0644") { return {Shape::file, content, mode}; }
Shape D(std::string mode = "0755") { return {Shape::dir, "", mode}; }
Shape L(std::string target) { return {Shape::link, target, "0777"}; }

// Every entry is placed at path "p". A file's blob and a symlink's blob are both the stored text,
// so a file and a link with the same text share one blob, which the file_and_symlink row depends
// on.
FsTreeEntry make(BlobStore& cas, const Shape& s) {
  switch (s.kind) {
    case Shape::file:
      return file_entry("p", cas.put(s.text), s.text.size(), s.mode);
    case Shape::dir:
      return dir_entry("p", s.mode);
    case Shape::link:
      return symlink_entry("p", cas.put(s.text), s.text);
  }
  // Reached only if kind holds a value outside the enum.
  return dir_entry("p");
}

// What the merged tree must hold at "p": A's entry, B's entry, no entry, or a marker file.
enum class Gets { a, b, nothing, marker };

struct Row {
  std::string label;
  // An empty optional means the path is absent from that tree.
  std::optional<Shape> a, b, x;
  Gets gets;
  // clean means the path counts towards clean_paths; conflict means exactly one WorldConflict is
  // expected for it.
  bool clean;
  bool conflict;
  std::string marker_text;  // for Gets::marker
};

class DecisionTable : public ::testing::TestWithParam<Row> {};

TEST_P(DecisionTable, SettlesThePath) {
  const Row& row = GetParam();
  TempStore ts;
  std::optional<FsTreeEntry> ea, eb, ex;
  if (row.a) ea = make(ts.cas(), *row.a);
  if (row.b) eb = make(ts.cas(), *row.b);
  if (row.x) ex = make(ts.cas(), *row.x);
  // An absent side becomes an empty tree rather than no tree, so all three digests exist.
  auto tree = [&](const std::optional<FsTreeEntry>& e) {
    return put_tree(ts.cas(), e ? std::vector{*e} : std::vector<FsTreeEntry>{});
  };
  const Digest ta = tree(ea), tb = tree(eb), tx = tree(ex);

  const WorldMergeResult r = merge_world(ts.cas(), ta, tb, tx);
  const FsTree merged = read_fs_tree(ts.cas(), r.cid);
  // Each case has a single path, so clean_paths is either 1 or 0.
  EXPECT_EQ(r.clean_paths, row.clean ? 1u : 0u);
  switch (row.gets) {
    case Gets::a:
      EXPECT_EQ(merged.entries, std::vector{*ea});
      break;
    case Gets::b:
      EXPECT_EQ(merged.entries, std::vector{*eb});
      break;
    case Gets::nothing:
      EXPECT_TRUE(merged.entries.empty());
      break;
    case Gets::marker: {
      const Digest marker = Digest::of(row.marker_text);
      // The marker takes A's mode, even when A is a directory. It is a plain file with no link
      // target, its size is the marker's byte length and its blob is the marker text, which must
      // have been stored.
      const FsTreeEntry expected{"p",    ea->mode,    row.marker_text.size(), FsEntryKind::file,
                                 marker, std::nullopt};
      EXPECT_EQ(merged.entries, std::vector{expected});
      EXPECT_EQ(ts.cas().get(marker), row.marker_text);
      break;
    }
  }
  if (!row.conflict) {
    EXPECT_TRUE(r.conflicts.empty());
    return;
  }
  // A side with no blob (absent or a directory) is reported as kZero, but an ancestor with no blob
  // is reported as no value at all.
  auto blob_of = [](const std::optional<FsTreeEntry>& e) {
    return e && e->blob ? *e->blob : kZero;
  };
  const WorldConflict expected{"p", blob_of(ea), blob_of(eb),
                               ex && ex->blob ? ex->blob : std::nullopt};
  EXPECT_EQ(r.conflicts, std::vector{expected});
}

// Mirrors conflict_marker_text to give the rows their expected marker.
std::string markers(const std::string& a, const std::string& b) {
  return "<<<<<<< A\n" + a + "\n=======\n" + b + "\n>>>>>>> B\n";
}

// Entries are compared by kind and blob, never by mode, and when A and B match, A's entry wins. A
// change on one side wins cleanly. A deletion against an unchanged side removes the path, while a
// deletion against a change keeps the changed side and reports a conflict with no marker.
// Different contents on both sides produce a marker. Deletion on both sides is neither clean nor a
// conflict.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecisionTable,
    ::testing::Values(
        Row{"all_three_equal", F("x"), F("x"), F("x"), Gets::a, true, false, ""},
        Row{"b_changed", F("x"), F("b"), F("x"), Gets::b, true, false, ""},
        Row{"a_changed", F("a"), F("x"), F("x"), Gets::a, true, false, ""},
        Row{"both_changed_alike_modes_differ", F("n", "0600"), F("n", "0755"), F("x"), Gets::a,
            true, false, ""},
        Row{"both_changed_differently", F("a"), F("b"), F("x"), Gets::marker, false, true,
            markers("a", "b")},
        Row{"b_changed_only_the_mode", F("x", "0600"), F("x", "0755"), F("x"), Gets::a, true, false,
            ""},
        Row{"a_changed_only_the_mode", F("x", "0600"), F("b"), F("x"), Gets::b, true, false, ""},
        Row{"added_alike", F("n"), F("n", "0755"), std::nullopt, Gets::a, true, false, ""},
        Row{"added_differently", F("a"), F("b"), std::nullopt, Gets::marker, false, true,
            markers("a", "b")},
        Row{"only_in_a", F("a"), std::nullopt, std::nullopt, Gets::a, true, false, ""},
        Row{"only_in_b", std::nullopt, F("b"), std::nullopt, Gets::b, true, false, ""},
        Row{"b_deleted_a_unchanged", F("x", "0755"), std::nullopt, F("x"), Gets::nothing, true,
            false, ""},
        Row{"b_deleted_a_changed", F("a"), std::nullopt, F("x"), Gets::a, false, true, ""},
        Row{"a_deleted_b_unchanged", std::nullopt, F("x"), F("x"), Gets::nothing, true, false, ""},
        Row{"a_deleted_b_changed", std::nullopt, F("b"), F("x"), Gets::b, false, true, ""},
        Row{"deleted_on_both_sides", std::nullopt, std::nullopt, F("x"), Gets::nothing, false,
            false, ""},
        Row{"dirs_never_conflict", D("0700"), D("0755"), std::nullopt, Gets::a, true, false, ""},
        Row{"dir_in_a_file_in_b", D("0700"), F("b"), std::nullopt, Gets::marker, false, true,
            markers("", "b")},
        Row{"file_in_a_dir_in_b", F("a", "0600"), D(), D(), Gets::a, true, false, ""},
        Row{"symlinks_differ", L("t1"), L("t2"), L("t0"), Gets::marker, false, true,
            markers("t1", "t2")},
        Row{"file_and_symlink_with_one_blob", F("t"), L("t"), std::nullopt, Gets::marker, false,
            true, markers("t", "t")},
        Row{"ancestor_dir_has_no_digest", F("a"), F("b"), D(), Gets::marker, false, true,
            markers("a", "b")},
        Row{"dir_changed_to_file_b_deleted", F("a"), std::nullopt, D(), Gets::a, false, true, ""}),
    [](const auto& row) { return row.param.label; });

// Each side gets its own trailing newline, so a side that already ends in one leaves a blank line.
// The 40 bytes are 10 for the opening line, 5 for each side, 9 for the separator and 11 for the
// closing line.
TEST(WorldMerge, MarkerTextAndRendering) {
  EXPECT_EQ(conflict_marker_text("x = 1", "x = 2"),
            "<<<<<<< A\nx = 1\n=======\nx = 2\n>>>>>>> B\n");
  EXPECT_EQ(conflict_marker_text("x = 1", "x = 2").size(), 40u);
  EXPECT_EQ(conflict_marker_text("a\n", "b\n"), "<<<<<<< A\na\n\n=======\nb\n\n>>>>>>> B\n");
  // Valid UTF-8 passes through unchanged, NUL bytes included. Anything else, even a truncated
  // two-byte sequence, becomes a byte count, worded "bytes" even for one byte.
  EXPECT_EQ(render_blob_text("t\u00e9xt"), "t\u00e9xt");
  EXPECT_EQ(render_blob_text(""), "");
  EXPECT_EQ(render_blob_text(std::string("\0\0", 2)), std::string("\0\0", 2));
  EXPECT_EQ(render_blob_text("ab\xff"), "<binary: 3 bytes>");
  EXPECT_EQ(render_blob_text("\xc3"), "<binary: 1 bytes>");
}

TEST(WorldMerge, MarkerForTextAndBinarySides) {
  TempStore ts;
  const Digest x1 = ts.cas().put("x = 1"), x2 = ts.cas().put("x = 2");
  // bin is not valid UTF-8, so its side of the marker renders as a byte count.
  const Digest bin = ts.cas().put(std::string("\x89PNG\0", 5));
  const Digest x0 = ts.cas().put("x = 0");
  // Both paths conflict: c.py changed differently on each side, and img was added differently with
  // no ancestor entry.
  const Digest ta = put_tree(ts.cas(), {file_entry("c.py", x1, 5), file_entry("img", x1, 5)});
  const Digest tb = put_tree(ts.cas(), {file_entry("c.py", x2, 5), file_entry("img", bin, 5)});
  const Digest tx = put_tree(ts.cas(), {file_entry("c.py", x0, 5)});
  const WorldMergeResult r = merge_world(ts.cas(), ta, tb, tx);
  const FsTree merged = read_fs_tree(ts.cas(), r.cid);
  ASSERT_EQ(merged.entries.size(), 2u);
  EXPECT_EQ(ts.cas().get(*merged.entries[0].blob), "<<<<<<< A\nx = 1\n=======\nx = 2\n>>>>>>> B\n");
  // The merged size is the marker's 40 bytes, not the 5 recorded for the sides.
  EXPECT_EQ(merged.entries[0].size, 40u);
  EXPECT_EQ(ts.cas().get(*merged.entries[1].blob),
            "<<<<<<< A\nx = 1\n=======\n<binary: 5 bytes>\n>>>>>>> B\n");
  ASSERT_EQ(r.conflicts.size(), 2u);
  EXPECT_EQ(r.conflicts[0], (WorldConflict{"c.py", x1, x2, x0}));
  EXPECT_EQ(r.conflicts[1], (WorldConflict{"img", x1, bin, std::nullopt}));
  EXPECT_EQ(r.clean_paths, 0u);
}

TEST(WorldMerge, PathsInByteOrderLaterDuplicateWins) {
  TempStore ts;
  const Digest d1 = Digest::of("1"), d2 = Digest::of("2"), d3 = Digest::of("3");
  // As the capture lists them: a directory's entries before the longer names beside it.
  const std::vector<FsTreeEntry> captured{dir_entry("a"), file_entry("a/b", d1, 1),
                                          file_entry("a.txt", d2, 1), file_entry("\xc3\xa9", d3, 1),
                                          file_entry("B", d3, 1)};
  // A's later a/b replaces its first one, so A differs from X only at a/b, and that one-sided
  // change wins.
  std::vector<FsTreeEntry> a = captured;
  a.push_back(file_entry("a/b", d2, 1, "0600"));  // later duplicate: counts instead
  const Digest ta = put_tree(ts.cas(), a);
  const Digest tc = put_tree(ts.cas(), captured);
  const WorldMergeResult r = merge_world(ts.cas(), ta, tc, tc);
  const FsTree merged = read_fs_tree(ts.cas(), r.cid);
  std::vector<std::string> paths;
  for (const FsTreeEntry& e : merged.entries) paths.push_back(e.path);
  // Paths are sorted by raw bytes: "B" (0x42) comes before lower case, and "." (0x2E) before "/"
  // (0x2F), so a.txt precedes a/b; the two-byte UTF-8 name sorts last.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a.txt", "a/b", "\xc3\xa9"}));
  EXPECT_EQ(merged.entries[3], file_entry("a/b", d2, 1, "0600"));
  // All five paths are clean, and the duplicate a/b is counted only once.
  EXPECT_EQ(r.clean_paths, 5u);
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_NE(r.cid, tc);  // the capture's order differs, so the bytes do
}

TEST(WorldMerge, ConflictsInPathOrderWhateverTheirKind) {
  TempStore ts;
  const Digest x = ts.cas().put("x"), a = ts.cas().put("a"), b = ts.cas().put("b");
  const Digest ta = put_tree(ts.cas(), {file_entry("z", a, 1), file_entry("m", a, 1)});
  const Digest tb = put_tree(ts.cas(), {file_entry("m", b, 1), file_entry("k", b, 1)});
  const Digest tx = put_tree(ts.cas(), {file_entry("z", x, 1), file_entry("k", x, 1)});
  // z was changed by A and deleted by B, m was added differently on each side, and k was deleted
  // by A and changed by B. The three conflicts come back sorted by path, not grouped by kind or by
  // input order.
  const WorldMergeResult r = merge_world(ts.cas(), ta, tb, tx);
  ASSERT_EQ(r.conflicts.size(), 3u);
  EXPECT_EQ(r.conflicts[0], (WorldConflict{"k", kZero, b, x}));
  EXPECT_EQ(r.conflicts[1], (WorldConflict{"m", a, b, std::nullopt}));
  EXPECT_EQ(r.conflicts[2], (WorldConflict{"z", a, kZero, x}));
}

TEST(WorldMerge, EmptyTrees) {
  TempStore ts;
  const Digest empty = put_tree(ts.cas(), {});
  const WorldMergeResult r = merge_world(ts.cas(), empty, empty, empty);
  // Even an empty merge stores a tree blob: the kind tag followed by an empty entries list.
  EXPECT_EQ(ts.cas().get(r.cid), "{\"kind\":\"fs.tree.v1\",\"entries\":[]}");
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_EQ(r.clean_paths, 0u);
}

// 200 paths, 20 changed on either side or both: only the three trees, the conflicting paths'
// blobs and the markers read back are read. No other blob is even stored, so any other read would
// fail.
TEST(WorldMerge, ReadsOnlyTreesAndConflictingBlobs) {
  TempStore ts;
  std::vector<FsTreeEntry> x;
  for (int i = 0; i < 200; ++i) {
    // These blobs are digests only and are never put, so reading any of them would fail.
    x.push_back(file_entry("src/f" + std::to_string(i), Digest::of(std::to_string(i)), 1));
  }
  std::vector<FsTreeEntry> a = x, b = x;
  std::map<std::string, int> expected_gets;
  for (int i = 0; i < 20; ++i) {
    const std::string tag = std::to_string(i);
    // These are references into a and b, so the assignments below edit those trees' entries.
    std::optional<Digest>& in_a = a[i * 10].blob;
    std::optional<Digest>& in_b = b[i * 10].blob;
    // Every tenth path changes: i 0–7 in A only, 8–15 in B only, 16–17 identically in both, and
    // 18–19 differently in both. Only the last two conflict, which leaves 198 clean paths.
    if (i < 8) {
      in_a = Digest::of("a" + tag);
    } else if (i < 16) {
      in_b = Digest::of("b" + tag);
    } else if (i < 18) {
      in_a = in_b = Digest::of("ab" + tag);
    } else {
      // Only conflicting sides are stored. Each is expected to be read once, and so is each
      // marker.
      in_a = ts.cas().put("a" + tag);
      in_b = ts.cas().put("b" + tag);
      expected_gets[in_a->str()] = 1;
      expected_gets[in_b->str()] = 1;
      expected_gets[Digest::of(conflict_marker_text("a" + tag, "b" + tag)).str()] = 1;
    }
  }
  const Digest ta = put_tree(ts.cas(), a), tb = put_tree(ts.cas(), b), tx = put_tree(ts.cas(), x);
  for (const Digest& t : {ta, tb, tx}) expected_gets[t.str()] = 1;
  // Clears the reads made during setup, so only the merge's reads are compared.
  ts.counter().clear_gets();

  const WorldMergeResult r = merge_world(ts.cas(), ta, tb, tx);
  EXPECT_EQ(r.conflicts.size(), 2u);
  EXPECT_EQ(r.clean_paths, 198u);
  // Equality means each tree, each conflicting side and each marker was read exactly once and
  // nothing else was read, including the ancestor blobs of the conflicting paths.
  EXPECT_EQ(ts.counter().gets(), expected_gets);
}

TEST(WorldMerge, StoreErrorsEndTheMerge) {
  TempStore ts;
  // good is the ancestor in every call below.
  const Digest good = put_tree(ts.cas(), {});
  auto error_of = [&](const Digest& a, const Digest& b) -> std::string {
    try {
      merge_world(ts.cas(), a, b, good);
    } catch (const StoreError& e) {
      return e.what();
    }
    return "no error";
  };
  const Digest wrong_kind = ts.cas().put("{\"kind\":\"fs.tree.v2\",\"entries\":[]}");
  // A tree with another kind tag fails the integrity check, and the message names both kinds.
  EXPECT_EQ(error_of(good, wrong_kind),
            "CAS integrity check failed for expected fs.tree.v1, got fs.tree.v2");
  const Digest not_json = ts.cas().put("{\"kind\":\"fs.tree.v1\",\"entries\":[}");
  // Malformed JSON is a manifest error; only the prefix of the message is checked.
  EXPECT_EQ(error_of(not_json, good).rfind("manifest: ", 0), 0u);

  // The first conflict's marker is stored before the second conflict's missing blob ends the
  // merge; it stays, referred to by nothing.
  const Digest a1 = ts.cas().put("a1"), b1 = ts.cas().put("b1");
  // Path 1 conflicts with readable blobs. Path 2 then needs B's blob, which was never stored, so
  // the io error ends the merge.
  const Digest ta = put_tree(ts.cas(), {file_entry("1", a1, 2), file_entry("2", a1, 2)});
  const Digest tb =
      put_tree(ts.cas(), {file_entry("1", b1, 2), file_entry("2", Digest::of("gone"), 2)});
  EXPECT_EQ(error_of(ta, tb), "io: No such file or directory (os error 2)");
  EXPECT_TRUE(ts.cas().has(Digest::of(conflict_marker_text("a1", "b1"))));
}

}  // namespace
}  // namespace qn
