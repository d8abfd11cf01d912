/*
 * Tests fs.tree documents. fs_tree_bytes writes an FsTree as compact JSON, and write_fs_tree
 * stores those bytes and returns their digest. parse_fs_tree reads a document leniently: keys in
 * any order, extra keys, positional arrays and null optionals are all accepted. Its failures are
 * manifest errors carrying a line and column. read_fs_tree fetches a document by digest, parses it
 * and only then rejects a kind other than fs.tree.v1.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/local_blob_store.h"
#include "test_support.h"
#include "world/fs_tree.h"

namespace qn {
namespace {

using test::error_text;
using test::MemoryBlobStore;

// Keys are written in the order path, mode, size, kind, then blob and link_target only when
// present, with no spaces. The dir entry therefore has neither optional key.
constexpr std::string_view kExample =
    R"({"kind":"fs.tree.v1","entries":[)"
    R"({"path":"latest","mode":"0755","size":9,"kind":"symlink",)"
    R"("blob":"sha256:cf6cefc853be88e0057529b0357caf263bcf9ff3dbea3bb4a601daa70cf3d3ad",)"
    R"("link_target":"src/a.txt"},)"
    R"({"path":"src","mode":"0755","size":0,"kind":"dir"},)"
    R"({"path":"src/a.txt","mode":"0644","size":3,"kind":"file",)"
    R"("blob":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})";

// The struct form of kExample. The symlink's blob is the digest of its target text, and its size,
// 9, is that target's length.
FsTree example_tree() {
  FsTree tree;
  tree.entries.push_back(
      {"latest", "0755", 9, FsEntryKind::symlink, Digest::of("src/a.txt"), "src/a.txt"});
  tree.entries.push_back({"src", "0755", 0, FsEntryKind::dir, std::nullopt, std::nullopt});
  tree.entries.push_back(
      {"src/a.txt", "0644", 3, FsEntryKind::file, Digest::of("abc"), std::nullopt});
  return tree;
}

// The digest is of the exact stored bytes, so any change to key order, spacing or escaping changes
// it.
TEST(FsTreeWrite, ExampleDocumentByteForByte) {
  test::TempDir dir;
  LocalBlobStore store(dir.path());
  Digest d = write_fs_tree(example_tree(), store);
  EXPECT_EQ(d, Digest::of(kExample));
  EXPECT_EQ(store.get(d), kExample);
}

TEST(FsTreeWrite, EscapesTextsAndRoundTrips) {
  FsTree tree;
  tree.entries.push_back({"q\"b\\s\ttab\x01\x7f\xc3\xa9", "4755", UINT64_MAX, FsEntryKind::file,
                          Digest(std::string("not-a-digest")), std::nullopt});
  tree.entries.push_back({"l", "0777", 4, FsEntryKind::symlink, std::nullopt, "a\\b"});
  std::string bytes = fs_tree_bytes(tree);
  EXPECT_EQ(bytes,
            R"({"kind":"fs.tree.v1","entries":[{"path":"q\"b\\s\ttab\u0001)"
            "\x7f\xc3\xa9"
            R"(","mode":"4755","size":18446744073709551615,"kind":"file","blob":"not-a-digest"},)"
            R"({"path":"l","mode":"0777","size":4,"kind":"symlink","link_target":"a\\b"}]})");
  EXPECT_EQ(parse_fs_tree(bytes), tree);
  // A default FsTree has kind fs.tree.v1 and no entries.
  EXPECT_EQ(fs_tree_bytes(FsTree{}), R"({"kind":"fs.tree.v1","entries":[]})");
}

struct ReadCase {
  // Used as the generated test's name, so each must be unique and a valid gtest name.
  const char* name;
  std::string_view json;
  // The error's display text, or empty when the document reads as `want`.
  std::string_view error;
  // Only compared when error is empty.
  FsTree want = {};
};

// Builds the expected tree for a case, keeping the given kind so other tree kinds can be expected
// too.
FsTree one_entry(FsTreeEntry e, std::string kind = "fs.tree.v1") {
  FsTree t;
  t.kind = std::move(kind);
  t.entries.push_back(std::move(e));
  return t;
}

class FsTreeRead : public ::testing::TestWithParam<ReadCase> {};

// A case either parses to exactly `want` or fails with exactly the given display text.
TEST_P(FsTreeRead, FollowsTheReaderRules) {
  const ReadCase& c = GetParam();
  if (c.error.empty()) {
    EXPECT_EQ(parse_fs_tree(c.json), c.want);
  } else {
    EXPECT_EQ(error_text([&] { parse_fs_tree(c.json); }), c.error);
  }
}

// Shared by the object and array forms. "sha256:x" is no valid digest, so these cases also show
// that the reader leaves blobs unchecked.
const FsTreeEntry kFileA{"a",         "0644", 3, FsEntryKind::file, Digest(std::string("sha256:x")),
                         std::nullopt};

// Arrays are positional and may stop after the kind, leaving both optionals absent, but an extra
// element fails as trailing characters. A kind may be a one-key object. fs.tree.v2 parses here,
// because the kind check belongs to read_fs_tree. A missing field is reported at the column of the
// object's close, and path is the first field named missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FsTreeRead,
    ::testing::Values(
        ReadCase{"ObjectsInAnyOrderWithExtraKeys",
                 R"({"x":[{"deep":[1,2,{"y":null}]}],"entries":[{"kind":"file","blob":"sha256:x",)"
                 R"("size":3,"extra":true,"mode":"0644","path":"a"}],"kind":"fs.tree.v1","x":1})",
                 "", one_entry(kFileA)},
        ReadCase{"ArrayForms", R"(["fs.tree.v1",[["a","0644",3,"file","sha256:x"]]])", "",
                 one_entry(kFileA)},
        ReadCase{"ArrayEndingAfterKind", R"(["fs.tree.v1",[["d","0755",0,"dir"]]])", "",
                 one_entry({"d", "0755", 0, FsEntryKind::dir, std::nullopt, std::nullopt})},
        ReadCase{"NullOptionalsAreAbsent",
                 R"({"kind":"fs.tree.v1","entries":[{"path":"d","mode":"0755","size":0,)"
                 R"("kind":"dir","blob":null,"link_target":null}]})",
                 "", one_entry({"d", "0755", 0, FsEntryKind::dir, std::nullopt, std::nullopt})},
        ReadCase{"KindAsOneKeyObject",
                 R"({"kind":"fs.tree.v1","entries":[{"path":"l","mode":"0777","size":1,)"
                 R"("kind":{"symlink":null},"link_target":"t"}]})",
                 "", one_entry({"l", "0777", 1, FsEntryKind::symlink, std::nullopt, "t"})},
        ReadCase{"OtherTreeKindReadsHere", R"({"kind":"fs.tree.v2","entries":[]})", "",
                 FsTree{"fs.tree.v2", {}}},
        ReadCase{
            "UnknownEntryKind",
            R"({"kind":"fs.tree.v1","entries":[{"path":"f","mode":"","size":0,"kind":"fifo"}]})",
            "manifest: unknown variant `fifo`, expected one of `file`, `dir`, `symlink` at "
            "line 1 column 76"},
        ReadCase{"EntryKindNumber",
                 R"({"kind":"fs.tree.v1","entries":[{"path":"f","mode":"","size":0,"kind":5}]})",
                 "manifest: expected value at line 1 column 71"},
        ReadCase{"MissingKindBeforeEntries", R"({})",
                 "manifest: missing field `kind` at line 1 column 2"},
        ReadCase{"MissingEntries", R"({"kind":"fs.tree.v1"})",
                 "manifest: missing field `entries` at line 1 column 21"},
        ReadCase{"MissingPathReportedFirst", R"({"kind":"fs.tree.v1","entries":[{"size":1}]})",
                 "manifest: missing field `path` at line 1 column 42"},
        ReadCase{"ShortTreeArray", R"(["fs.tree.v1"])",
                 "manifest: invalid length 1, expected struct FsTree with 2 elements at line 1 "
                 "column 14"},
        ReadCase{"ShortEntryArray", R"(["fs.tree.v1",[["a","0644",3]]])",
                 "manifest: invalid length 3, expected struct FsTreeEntry with 6 elements at "
                 "line 1 column 29"},
        ReadCase{"LongEntryArray", R"(["fs.tree.v1",[["a","0644",3,"file",null,null,1]]])",
                 "manifest: trailing characters at line 1 column 47"},
        ReadCase{"TreeOfWrongType", R"("tree")",
                 "manifest: invalid type: string \"tree\", expected struct FsTree at line 1 "
                 "column 6"},
        ReadCase{
            "NegativeSize",
            R"({"kind":"fs.tree.v1","entries":[{"path":"a","mode":"","size":-1,"kind":"dir"}]})",
            "manifest: invalid value: integer `-1`, expected u64 at line 1 column 63"},
        ReadCase{
            "FractionalSize",
            R"({"kind":"fs.tree.v1","entries":[{"path":"a","mode":"","size":1.0,"kind":"dir"}]})",
            "manifest: invalid type: floating point `1.0`, expected u64 at line 1 column 64"},
        ReadCase{"DuplicateField", R"({"kind":"fs.tree.v1","entries":[{"path":"a","path":"b"}]})",
                 "manifest: duplicate field `path` at line 1 column 50"},
        ReadCase{"EmptyInput", "", "manifest: EOF while parsing a value at line 1 column 0"}),
    [](const ::testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

// Parse errors come out as manifest errors, and a digest the store lacks gives the store's ENOENT
// io error.
TEST(FsTreeLoad, ChecksTheKindAfterReading) {
  MemoryBlobStore store;
  // This document parses, so its failure can only come from the kind check, which reports the
  // expected and found kinds as an integrity error.
  Digest other = store.put(R"({"kind":"fs.tree.v2","entries":[]})");
  EXPECT_EQ(error_text([&] { read_fs_tree(store, other); }),
            "CAS integrity check failed for expected fs.tree.v1, got fs.tree.v2");
  Digest bad = store.put("[");
  EXPECT_EQ(error_text([&] { read_fs_tree(store, bad); }),
            "manifest: EOF while parsing a list at line 1 column 1");
  EXPECT_EQ(error_text([&] { read_fs_tree(store, Digest::of("absent")); }),
            "io: No such file or directory (os error 2)");
  Digest good = store.put(kExample);
  EXPECT_EQ(read_fs_tree(store, good), example_tree());
}

}  // namespace
}  // namespace qn
