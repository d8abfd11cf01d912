/*
 * Tests merge_images, which reads the manifests of two images, finds their common ancestor, merges
 * the trace, world, effects and model layers, and stores a new manifest whose parents are A and B.
 * Images are built from an Image description by store_image, and the fixture stores one parent
 * from which each child starts as a modified copy. Failures come out as a MergeError whose text is
 * prefixed "ancestor: " or "layer: " and which keeps the underlying error. Layer blobs already
 * written stay in the store when a later step fails, but a manifest is stored only when every
 * layer succeeds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/manifest_io.h"
#include "core/timestamp.h"
#include "merge/engine.h"
#include "merge/world.h"
#include "merge_test_store.h"
#include "model/model_diff.h"
#include "model/model_diff_writer.h"

namespace qn {
namespace {

using test::file_entry;
using test::put_tree;
using test::TempStore;

const std::string kEmptyLedger = "{\"entries\":0,\"kind\":\"effects.ledger.v1\"}\n";

// Each field feeds one part of the manifest written by store_image. The defaults give an agent, an
// empty ledger and an empty LoRA diff.
struct Image {
  std::string kind = "coder";
  std::string version = "1";
  std::string fingerprint = "qn-py";
  std::vector<TraceMessage> trace;
  std::vector<FsTreeEntry> tree;
  std::string ledger = kEmptyLedger;
  ModelDiff model = LoraDelta{};
  std::string base = "base";
  std::string layout = "layout";
  std::vector<Digest> parents;
};

// Stores every layer blob and then the manifest, returning the manifest's digest. The cache
// manifest is derived from the layout, and env and procs from the kind, so images of one kind
// share those blobs. created_at is the current time, so two otherwise equal images get different
// digests.
Digest store_image(TempStore& ts, const Image& img) {
  BlobStore& cas = ts.cas();
  Manifest m;
  m.agent = AgentInfo{img.kind, img.version, img.fingerprint};
  m.model.base = cas.put(img.base);
  m.model.diff = write_model_diff(cas, img.model);
  m.cache.layout = img.layout;
  m.cache.manifest = cas.put("cache " + img.layout);
  m.world.fs = put_tree(cas, img.tree);
  m.world.env = cas.put("env " + img.kind);
  m.world.procs = cas.put("procs " + img.kind);
  m.effects.ledger = cas.put(img.ledger);
  m.trace.messages = cas.put(write_trace(img.trace));
  m.created_at = Timestamp::now();
  m.parents = img.parents;
  return put_manifest(ts.store(), m);
}

// One layer-0 adapter on matrix q with all dimensions 1. Two such diffs share a key and shape for
// any v, so merging them goes through task arithmetic.
LoraDelta lora(float v) { return LoraDelta{{LoraAdapter{0, "q", 1, 1, 1, {v}, {v}}}}; }

class MergeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent has one user message and two 2-byte files, a.txt holding "a0" and b.txt holding
    // "b0". Children change one of them to create clean edits or conflicts.
    parent_.trace = {{"user", "start"}};
    parent_.tree = {file_entry("a.txt", ts_.cas().put("a0"), 2),
                    file_entry("b.txt", ts_.cas().put("b0"), 2)};
    p_ = store_image(ts_, parent_);
  }

  // A child of the parent with `change` applied to a copy of it.
  template <class F>
  Digest child(F change) {
    // parents is set before change runs, so a child always descends from p_ unless the change
    // overrides it.
    Image img = parent_;
    img.parents = {p_};
    change(img);
    return store_image(ts_, img);
  }

  // Uses a fresh DefaultTraceSummarizer and default options unless other options are passed in.
  MergeReport merge(const Digest& a, const Digest& b, const MergeOptions& options = {}) {
    DefaultTraceSummarizer s;
    return merge_images(ts_.store(), a, b, s, options);
  }

  // Returns only MergeError texts; any other exception propagates out of the test.
  std::string merge_error(const Digest& a, const Digest& b) {
    try {
      merge(a, b);
    } catch (const MergeError& e) {
      return e.what();
    }
    return "no error";
  }

  TempStore ts_;
  Image parent_;
  // Replaced by the stored parent in SetUp before any test reads it.
  Digest p_{std::string()};
};

// A edits a.txt and B edits b.txt, so the world merges cleanly. B also differs in agent, base and
// cache, to show which side those fields come from.
TEST_F(MergeEngine, SiblingsMergeCleanIntoAsManifest) {
  const Digest a = child([&](Image& i) {
    i.tree[0] = file_entry("a.txt", ts_.cas().put("a1"), 2);
    i.trace.push_back({"assistant", "from a"});
  });
  const Digest b = child([&](Image& i) {
    i.kind = "other";
    i.version = "2";
    i.fingerprint = "abcdefghij";
    i.base = "other base";
    i.layout = "other layout";
    i.tree[1] = file_entry("b.txt", ts_.cas().put("b1"), 2);
    i.trace.push_back({"assistant", "from b"});
    i.ledger = kEmptyLedger + "{\"side_effect_class\":\"irreversible\"}\n";
  });
  const Timestamp before = Timestamp::now();
  const MergeReport r = merge(a, b);
  const Timestamp after = Timestamp::now();

  EXPECT_EQ(r.ancestor, p_);
  EXPECT_EQ(r.overall, LayerStatus::clean);
  for (LayerStatus s : {r.trace_status, r.world_status, r.effects_status, r.model_status}) {
    EXPECT_EQ(s, LayerStatus::clean);
  }
  // Only B's message added after the ancestor is summarized, with the sibling prefix.
  EXPECT_EQ(r.trace.text, "[merged from sibling] [assistant] from b");
  EXPECT_TRUE(r.world.conflicts.empty());
  // Both paths count as clean: a.txt changed only in A, and b.txt only in B.
  EXPECT_EQ(r.world.clean_paths, 2u);
  EXPECT_TRUE(r.model.skipped);

  const Manifest ma = read_manifest(ts_.store(), a);
  const Manifest mb = read_manifest(ts_.store(), b);
  const Manifest mx = read_manifest(ts_.store(), p_);
  const Manifest m = read_manifest(ts_.store(), r.merged_cid);
  EXPECT_EQ(m.schema_version, 1u);
  EXPECT_EQ(m.media_type, "application/vnd.quillon.image.v1+json");
  // Kind and version come from A. The fingerprint joins A's full fingerprint and B's cut to eight
  // bytes ("abcdefghij" becomes "abcdefgh").
  EXPECT_EQ(m.agent, (AgentInfo{"coder", "1", "merge:qn-py+abcdefgh"}));
  // Model base, cache, env and procs are copied from A; B's other base and layout are dropped.
  EXPECT_EQ(m.model.base, ma.model.base);
  EXPECT_EQ(m.model.diff, r.model.cid);
  EXPECT_EQ(m.cache, ma.cache);
  EXPECT_EQ(m.world.fs, r.world.cid);
  EXPECT_EQ(m.world.env, ma.world.env);
  EXPECT_EQ(m.world.procs, ma.world.procs);
  EXPECT_EQ(m.effects.ledger, r.effects);
  EXPECT_EQ(m.trace.messages, r.trace.cid);
  // A comes first among the parents, which fixes A as the first side for later merges.
  EXPECT_EQ(m.parents, (std::vector<Digest>{a, b}));
  EXPECT_LE(before, m.created_at);
  EXPECT_LE(m.created_at, after);

  // Every layer got A's, B's and the ancestor's documents, in that order.
  EXPECT_EQ(read_fs_tree(ts_.cas(), r.world.cid).entries,
            (std::vector<FsTreeEntry>{file_entry("a.txt", Digest::of("a1"), 2),
                                      file_entry("b.txt", Digest::of("b1"), 2)}));
  EXPECT_EQ(ts_.cas().get(r.effects),
            "{\"kind\":\"effects.merged.v1\",\"parent_a\":\"" + ma.effects.ledger.str() +
                "\",\"parent_b\":\"" + mb.effects.ledger.str() + "\",\"ancestor\":\"" +
                mx.effects.ledger.str() +
                "\",\"replay_with_new_key\":[],\"summary\":{\"a_entries\":0,\"b_entries\":1,"
                "\"b_irreversible_cached\":1}}");
  // The merged trace keeps A's messages in full and then adds one system message carrying the
  // summary of B's new messages.
  EXPECT_EQ(ts_.cas().get(r.trace.cid),
            "{\"role\":\"user\",\"content\":\"start\"}\n"
            "{\"role\":\"assistant\",\"content\":\"from a\"}\n"
            "{\"role\":\"system\",\"content\":\"[merged from sibling] [assistant] from b\"}\n");
}

// Each case changes only the layer it tests. A text conflict in the world layer, or LoRA against a
// full delta in the model layer, makes the overall status conflicted. Two LoRA diffs, or a LoRA
// diff against the parent's empty one, stay clean.
TEST_F(MergeEngine, StatusesFollowWorldAndModelConflicts) {
  const Digest a_text = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("A"); });
  const Digest b_text = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("B"); });
  const Digest a_lora = child([&](Image& i) { i.model = lora(1); });
  const Digest b_full = child([&](Image& i) { i.model = FullDelta{{{"w", {1}}}}; });
  const Digest b_lora = child([&](Image& i) { i.model = lora(2); });
  struct {
    Digest a, b;
    LayerStatus world, model, overall;
  } cases[] = {
      {a_text, b_text, LayerStatus::conflicted, LayerStatus::clean, LayerStatus::conflicted},
      {a_lora, b_full, LayerStatus::clean, LayerStatus::conflicted, LayerStatus::conflicted},
      {a_lora, b_lora, LayerStatus::clean, LayerStatus::clean, LayerStatus::clean},
      {a_lora, p_, LayerStatus::clean, LayerStatus::clean, LayerStatus::clean},
  };
  for (const auto& c : cases) {
    const MergeReport r = merge(c.a, c.b);
    EXPECT_EQ(r.world_status, c.world);
    EXPECT_EQ(r.model_status, c.model);
    EXPECT_EQ(r.overall, c.overall);
    EXPECT_EQ(r.trace_status, LayerStatus::clean);
    EXPECT_EQ(r.effects_status, LayerStatus::clean);
  }
  // A world conflict records the path followed by A's, B's and the ancestor's blob digests.
  EXPECT_EQ(
      merge(a_text, b_text).world.conflicts,
      (std::vector<WorldConflict>{{"a.txt", Digest::of("A"), Digest::of("B"), Digest::of("a0")}}));
  EXPECT_TRUE(merge(a_lora, b_lora).model.applied_task_arithmetic);
}

TEST_F(MergeEngine, MergingWithItselfAndTwice) {
  // An image merged with itself is its own ancestor and appears twice as a parent.
  const MergeReport self = merge(p_, p_);
  EXPECT_EQ(self.ancestor, p_);
  EXPECT_EQ(read_manifest(ts_.store(), self.merged_cid).parents, (std::vector<Digest>{p_, p_}));

  const Digest a = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("A"); });
  const Digest b = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("B"); });
  // The layer blobs are content addressed, so repeating a merge reproduces the same digests. The
  // manifests differ only through created_at.
  const MergeReport r1 = merge(a, b);
  const MergeReport r2 = merge(a, b);
  EXPECT_EQ(r1.trace.cid, r2.trace.cid);
  EXPECT_EQ(r1.world.cid, r2.world.cid);
  EXPECT_EQ(r1.effects, r2.effects);
  EXPECT_EQ(r1.model.cid, r2.model.cid);
  EXPECT_NE(r1.merged_cid, r2.merged_cid);
  Manifest m1 = read_manifest(ts_.store(), r1.merged_cid);
  const Manifest m2 = read_manifest(ts_.store(), r2.merged_cid);
  // With the timestamps made equal, the two manifests must match in every field.
  m1.created_at = m2.created_at;
  EXPECT_EQ(m1, m2);
}

TEST_F(MergeEngine, ErrorTextsCompose) {
  const Digest a = child([](Image&) {});
  Image stranger;
  stranger.kind = "stranger";
  const Digest s = store_image(ts_, stranger);
  const Digest missing = Digest::of("never stored");
  // The stranger has no parents, so the search fails and reports both digests.
  EXPECT_EQ(merge_error(a, s),
            "ancestor: no common ancestor between " + a.str() + " and " + s.str());
  // The missing image fails inside the ancestor search, which wraps the store's io text.
  EXPECT_EQ(merge_error(missing, a), "ancestor: store: io: No such file or directory (os error 2)");
  // Without a search, the same missing image fails reading the manifests.
  EXPECT_EQ(merge_error(missing, missing), "layer: io: No such file or directory (os error 2)");

  Image octopus = parent_;
  // Three parents on an image met during the search are refused, and the message names that image.
  octopus.parents = {p_, a, s};
  const Digest o = store_image(ts_, octopus);
  EXPECT_EQ(merge_error(o, a), "ancestor: multi-parent (octopus) ancestor at " + o.str() +
                                   "; v1 merge supports at most 2 parents");
  try {
    // The nested errors are exposed separately: a layer failure carries its StoreError, and the
    // ancestor error pointer stays null.
    merge(missing, missing);
  } catch (const MergeError& e) {
    EXPECT_EQ(e.kind(), MergeError::Kind::Layer);
    ASSERT_NE(e.layer_error(), nullptr);
    EXPECT_EQ(e.layer_error()->kind(), StoreErrorKind::Io);
    EXPECT_EQ(e.ancestor_error(), nullptr);
  }
}

// A merged image cannot be a side: its effects layer is a merged record. The trace and world
// blobs of that merge are stored by then; no manifest is.
TEST_F(MergeEngine, MergedImageAsASideFailsAtTheEffectsStep) {
  const Digest a = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("A"); });
  const Digest b = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("B"); });
  const MergeReport first = merge(a, b);
  const Digest c = child([&](Image& i) { i.tree[0].blob = ts_.cas().put("C"); });
  // Counts are taken after c is stored, so only blobs written by the failing merge are measured.
  const std::size_t images = ts_.image_count();
  const std::size_t blobs = ts_.blob_count();

  const std::string text = merge_error(first.merged_cid, c);
  EXPECT_EQ(text.rfind("layer: CAS integrity check failed for expected effects.ledger.v1, got "
                       "Object {\"ancestor\": ",
                       0),
            0u)
      << text;
  // No manifest is added, because the effects step fails before the manifest is written.
  EXPECT_EQ(ts_.image_count(), images);
  // The merged trace, the marker of a.txt (the first merge's marker against "C") and the tree.
  EXPECT_EQ(ts_.blob_count(), blobs + 3);
  // The first merge left marker(A, B) in a.txt. Against C, with ancestor "a0", that gives a nested
  // marker, which proves the world step ran.
  EXPECT_TRUE(ts_.cas().has(Digest::of(conflict_marker_text(conflict_marker_text("A", "B"), "C"))));
}

TEST_F(MergeEngine, FailingModelMergeLeavesLayerBlobsAndNoManifest) {
  const Digest a = child([&](Image& i) {
    i.tree[0].blob = ts_.cas().put("A");
    i.model = lora(1);
  });
  const Digest b = child([&](Image& i) {
    i.tree[0].blob = ts_.cas().put("B");
    i.model = lora(2);
  });
  const std::size_t images = ts_.image_count();
  const std::size_t blobs = ts_.blob_count();
  MergeOptions options;
  options.dare_p = 1.5;  // refused only because a tensor is shared
  DefaultTraceSummarizer s;
  try {
    merge_images(ts_.store(), a, b, s, options);
    FAIL() << "no error";
  } catch (const MergeError& e) {
    // The dare error of the model step comes wrapped as a layer error.
    EXPECT_STREQ(e.what(),
                 "layer: CAS integrity check failed for dare: p must be in (0,1), got 1.5");
  }
  EXPECT_EQ(ts_.image_count(), images);
  // The merged trace, the marker, the merged tree and the effects record.
  EXPECT_EQ(ts_.blob_count(), blobs + 4);
}

// Keeps at most eight bytes without splitting a UTF-8 character. For example, "abcdefgé" is nine
// bytes and drops the two-byte é, while "abcdefé" is eight bytes and keeps it. 日本語 is nine bytes,
// so it keeps 日本 (six bytes).
TEST(ShortFingerprint, CutsOnCharacterBoundaries) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"qn-py", "qn-py"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghi", "abcdefgh"},
      {"abcdefg\u00e9", "abcdefg"},
      {"abcdef\U0001F600", "abcdef"},
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c"},
      {"abcdefg\u00e9xyz", "abcdefg"},
      {"abcdef\u00e9xyz", "abcdef\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_fingerprint(c.in), c.out) << c.in;
}

TEST(LayerStatusText, Names) {
  // Status names are the lower-case enumerator names.
  EXPECT_EQ(layer_status_text(LayerStatus::clean), "clean");
  EXPECT_EQ(layer_status_text(LayerStatus::conflicted), "conflicted");
  EXPECT_EQ(layer_status_text(LayerStatus::skipped), "skipped");
}

}  // namespace
}  // namespace qn
