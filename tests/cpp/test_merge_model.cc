/*
 * Tests merge_model and the per-kind merges it uses. Two model diffs are read from the blob store.
 * If either is empty, the merge is skipped, keeping A unless only A is empty. Otherwise, diffs of
 * one kind are merged by key: entries found on one side only are copied, and shared tensors get
 * dare with their own seeds followed by ties_merge. The result is stored through the model diff
 * writer, and nothing is stored when validation, a merge or the writer fails. The tests compute
 * expected tensors from the same primitives through expected_pair.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/store_error.h"
#include "merge/model.h"
#include "model/arithmetic.h"
#include "model/model_diff_reader.h"
#include "model/model_diff_writer.h"
#include "test_support.h"

namespace qn {
namespace {

using Floats = std::vector<float>;

using test::CountingBlobStore;
using test::error_text;
using test::MemoryBlobStore;

// The expected merge of one shared tensor, computed from the primitives.
Floats expected_pair(const Floats& x, const Floats& y, float alpha, double p, std::uint64_t sx,
                     std::uint64_t sy) {
  // Each side is thinned by dare with its own seed, then both are combined by ties_merge with the
  // fixed 0.2 and the given alpha.
  const Floats dx = dare(x, p, sx);
  const Floats dy = dare(y, p, sy);
  const std::array<std::span<const float>, 2> views{dx, dy};
  return ties_merge(views, 0.2, alpha);
}

// Values alternate in sign around start: ramp(4, 1, 1) gives 1, 0, 3, -2. The values are distinct,
// so a wrong seed or order changes the result.
Floats ramp(std::size_t n, float start, float step) {
  Floats v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = start + step * static_cast<float>(i) * (i % 2 ? -1.0f : 1.0f);
  }
  return v;
}

// Sizes a as rank·in_dim and b as out_dim·rank, the shape rule the writer checks. b starts at
// -start with a larger step, so the two vectors differ.
LoraAdapter adapter(std::uint32_t layer, std::string matrix, std::uint32_t rank,
                    std::uint32_t in_dim, std::uint32_t out_dim, float start) {
  return LoraAdapter{layer,
                     std::move(matrix),
                     rank,
                     in_dim,
                     out_dim,
                     ramp(std::size_t{rank} * in_dim, start, 0.25f),
                     ramp(std::size_t{out_dim} * rank, -start, 0.5f)};
}

constexpr double kP = 0.3;
constexpr float kAlpha = 0.75f;
// The largest seed, used to show that seed arithmetic wraps past zero.
constexpr std::uint64_t kMaxSeed = std::numeric_limits<std::uint64_t>::max();

class MergeModelTest : public ::testing::Test {
 protected:
  Digest store(ModelDiff diff) { return write_model_diff(blobs, std::move(diff)); }
  ModelMergeResult merge(const Digest& a, const Digest& b, double p = kP, std::uint64_t seed = 9) {
    return merge_model(blobs, a, b, kAlpha, p, seed);
  }
  ModelDiff stored(const ModelMergeResult& r) { return read_model_diff(blobs, r.cid); }

  MemoryBlobStore memory;
  // The counting wrapper over the memory store lets tests check that failed merges perform no puts
  // and how many reads happen.
  CountingBlobStore blobs{memory};
};

struct Flags {
  bool skipped, applied, conflicted;
};

void expect_flags(const ModelMergeResult& r, Flags want) {
  EXPECT_EQ(r.skipped, want.skipped);
  EXPECT_EQ(r.applied_task_arithmetic, want.applied);
  EXPECT_EQ(r.conflicted, want.conflicted);
}

// Emptiness is checked before the kinds are compared. Two empty diffs of different kinds keep A,
// content replaces an empty A, and an empty B keeps A, all flagged as skipped. An IA3 layer with
// no matrices is not empty, so that pair has a kind conflict and stores A.
TEST_F(MergeModelTest, EmptinessDecidesBeforeKind) {
  const ModelDiff lora = LoraDelta{{adapter(1, "q", 1, 2, 2, 1.0f)}};
  const ModelDiff empty_full = FullDelta{};
  const ModelDiff empty_ia3 = IA3Delta{};
  const ModelDiff ia3_empty_layer = IA3Delta{{{"l0", {}}}};
  struct Case {
    const char* name;
    ModelDiff a, b, want;
    Flags flags;
  } cases[] = {
      {"empty/empty keeps A", empty_full, empty_ia3, empty_full, {true, false, false}},
      {"empty/content takes B", empty_full, lora, lora, {true, false, false}},
      {"content/empty keeps A", lora, empty_ia3, lora, {true, false, false}},
      {"layer without matrices is content",
       ia3_empty_layer,
       lora,
       ia3_empty_layer,
       {false, false, true}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelMergeResult r = merge(store(c.a), store(c.b));
    expect_flags(r, c.flags);
    EXPECT_EQ(stored(r), c.want);
  }
}

// Even a skipped merge writes the result again. A stored form with sorted keys therefore comes
// back in the writer's key order and under a new digest.
TEST_F(MergeModelTest, SnapshotEmptyDocumentsAreReencoded) {
  const std::string snapshot_form =
      R"({"diff":{"adapters":[],"kind":"lora"},"layout":"model.diff.v1"})";
  const Digest a = blobs.put(snapshot_form);
  const ModelMergeResult r = merge(a, a);
  expect_flags(r, {true, false, false});
  EXPECT_NE(r.cid, a);
  EXPECT_EQ(r.cid,
            Digest::of(R"({"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[]}})"));
}

// No key is shared, so dare never runs and p = 1.0 is not checked. The result is sorted by layer
// and then matrix: (1,v), (2,k), (2,q).
TEST_F(MergeModelTest, DisjointLoraIsAUnionOfCopiesInKeyOrderWhateverP) {
  const LoraAdapter a1 = adapter(2, "q", 1, 2, 2, 1.0f);
  const LoraAdapter b1 = adapter(1, "v", 2, 1, 1, 3.0f);
  const LoraAdapter b2 = adapter(2, "k", 1, 1, 1, 5.0f);
  const ModelMergeResult r = merge(store(LoraDelta{{a1}}), store(LoraDelta{{b1, b2}}), /*p=*/1.0);
  expect_flags(r, {false, true, false});
  EXPECT_EQ(stored(r), ModelDiff(LoraDelta{{b1, b2, a1}}));
}

// p is validated only once a shared key needs dare, and then before anything is written.
TEST_F(MergeModelTest, SharedLoraKeyValidatesPAndStoresNothingOnFailure) {
  const Digest a = store(LoraDelta{{adapter(1, "q", 1, 2, 2, 1.0f)}});
  const Digest b = store(LoraDelta{{adapter(1, "q", 1, 2, 2, 2.0f)}});
  const int puts = blobs.puts();
  EXPECT_EQ(error_text([&] { merge(a, b, 1.0); }),
            "CAS integrity check failed for dare: p must be in (0,1), got 1");
  EXPECT_EQ(blobs.puts(), puts);
}

TEST_F(MergeModelTest, FailuresOfTheMergeByKind) {
  struct Case {
    const char* name;
    ModelDiff a, b;
    const char* text;
  } cases[] = {
      {"lora shape", LoraDelta{{adapter(3, "q_proj", 8, 16, 16, 1.0f)}},
       LoraDelta{{adapter(3, "q_proj", 4, 16, 16, 1.0f)}},
       "LoRA shape mismatch on layer 3 matrix q_proj: A=(8/16/16) B=(4/16/16)"},
      {"ia3 length", IA3Delta{{{"l0", {{"q", Floats(3, 1.0f)}}}}},
       IA3Delta{{{"l0", {{"q", Floats(2, 1.0f)}}}}},
       "IA3 layer l0 matrix q: len mismatch 3 \u2260 2"},
      {"full length", FullDelta{{{"w", Floats(4, 1.0f)}}}, FullDelta{{{"w", Floats(5, 1.0f)}}},
       "Full param w: A.len 4 \u2260 B.len 5"},
  };
  // Each mismatch is detected before any write, whatever the kind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Digest a = store(c.a), b = store(c.b);
    const int puts = blobs.puts();
    EXPECT_EQ(error_text([&] { merge(a, b); }),
              std::string("CAS integrity check failed for ") + c.text);
    EXPECT_EQ(blobs.puts(), puts);
  }
}

TEST(MergeLora, EqualShapesWithUnequalVectorsFailInTies) {
  // Only the reader lets such adapters through: the shape rule is not applied on read.
  LoraAdapter a = adapter(1, "q", 1, 2, 2, 1.0f);
  LoraAdapter b = a;
  // The shapes still match, but a now has three values against the other side's two.
  b.a.push_back(1.0f);
  EXPECT_EQ(error_text([&] { merge_lora({a}, {b}, kAlpha, kP, 0); }),
            "CAS integrity check failed for ties_merge: delta 1 has len 3, expected 2");
}

TEST(MergeLora, SharedKeyUsesFourSeedsThatWrap) {
  const LoraAdapter a = adapter(4, "k", 3, 4, 5, 1.0f);
  const LoraAdapter b = adapter(4, "k", 3, 4, 5, -2.0f);
  // A shared adapter takes four consecutive seeds: two for a and two for b. Starting at the
  // maximum, they wrap to 0, 1 and 2.
  const auto out = merge_lora({a}, {b}, kAlpha, kP, kMaxSeed);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].a, expected_pair(a.a, b.a, kAlpha, kP, kMaxSeed, 0));
  EXPECT_EQ(out[0].b, expected_pair(a.b, b.b, kAlpha, kP, 1, 2));
  EXPECT_EQ(out[0].rank, 3u);
}

TEST(MergeLora, LaterDuplicateWinsAndRankZeroStays) {
  const LoraAdapter early = adapter(1, "q", 1, 2, 2, 1.0f);
  const LoraAdapter late = adapter(1, "q", 1, 2, 2, 7.0f);
  const LoraAdapter other = adapter(1, "q", 1, 2, 2, -3.0f);
  // Within A, the later adapter with the same key replaces the earlier one, and its pair takes
  // seeds 5 and 6.
  const auto out = merge_lora({early, late}, {other}, kAlpha, kP, 5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].a, expected_pair(late.a, other.a, kAlpha, kP, 5, 6));

  // A rank-0 adapter with empty vectors is merged and returned unchanged.
  const LoraAdapter zero{0, "v", 0, 8, 8, {}, {}};
  const auto merged = merge_lora({zero}, {zero}, kAlpha, kP, 5);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], zero);
}

// Only shared matrices draw seeds, two each, in layer order. l0's q takes s and s+1, and l1's q
// takes s+2 and s+3. Unshared matrices and layers, including the empty l2, are copied without
// advancing the counter.
TEST(MergeIa3, CounterAdvancesOnlyOnSharedMatricesAcrossLayers) {
  const Floats q0a = ramp(6, 1.0f, 0.5f), q0b = ramp(6, -1.0f, 0.25f);
  const Floats q1a = ramp(6, 2.0f, 0.5f), q1b = ramp(6, 3.0f, -0.25f);
  const Floats va = ramp(3, 9.0f, 1.0f), lonely = ramp(2, 4.0f, 1.0f);
  const std::map<std::string, FloatMap> a{{"l0", {{"q", q0a}, {"v", va}}}, {"l1", {{"q", q1a}}}};
  const std::map<std::string, FloatMap> b{
      {"l0", {{"q", q0b}}}, {"l1", {{"q", q1b}}}, {"l2", {}}, {"l3", {{"z", lonely}}}};
  const std::uint64_t s = 100;
  const std::map<std::string, FloatMap> want{
      {"l0", {{"q", expected_pair(q0a, q0b, kAlpha, kP, s, s + 1)}, {"v", va}}},
      {"l1", {{"q", expected_pair(q1a, q1b, kAlpha, kP, s + 2, s + 3)}}},
      {"l2", {}},
      {"l3", {{"z", lonely}}}};
  EXPECT_EQ(merge_ia3(a, b, kAlpha, kP, s), want);
}

// A shared parameter at byte-order position i takes seeds s+i and s+(i^0xFF). Here w is at
// position 1, so it takes 78 and 77+254. Parameters present on one side are copied unchanged.
TEST(MergeFull, WorkedExampleSeedsAndByteOrder) {
  const Floats bias = ramp(4, 1.0f, 1.0f), wa = ramp(7, 0.5f, 0.5f), wb = ramp(7, -0.5f, 0.75f);
  const Floats x = ramp(2, 8.0f, 1.0f);
  const std::uint64_t s = 77;
  const FloatMap want{
      {"bias", bias}, {"w", expected_pair(wa, wb, kAlpha, kP, s + 1, s + 254)}, {"x", x}};
  EXPECT_EQ(merge_full({{"bias", bias}, {"w", wa}}, {{"w", wb}, {"x", x}}, kAlpha, kP, s), want);

  // "a", "b", "ba" are positions 0, 1, 2: a prefix sorts first.
  const Floats v = ramp(6, 1.0f, 1.0f), u = ramp(6, 2.0f, -1.0f), e;
  const FloatMap both{{"a", v}, {"ba", v}, {"b", v}}, other{{"a", u}, {"ba", u}, {"b", u}};
  const FloatMap merged = merge_full(both, other, kAlpha, kP, s);
  EXPECT_EQ(merged.at("b"), expected_pair(v, u, kAlpha, kP, s + 1, s + (1 ^ 0xFF)));
  EXPECT_EQ(merged.at("ba"), expected_pair(v, u, kAlpha, kP, s + 2, s + (2 ^ 0xFF)));
  // A shared empty tensor merges to an empty one.
  EXPECT_TRUE(merge_full({{"e", e}}, {{"e", e}}, kAlpha, kP, s).at("e").empty());
}

TEST_F(MergeModelTest, FullMergeThroughTheStore) {
  const Floats wa = ramp(10, 0.5f, 0.5f), wb = ramp(10, -0.5f, 0.75f);
  const ModelMergeResult r =
      merge(store(FullDelta{{{"w", wa}}}), store(FullDelta{{{"w", wb}}}), kP, 3);
  expect_flags(r, {false, true, false});
  // The only parameter, w, is at position 0, so its seeds are 3 and 3+255.
  const Floats w = expected_pair(wa, wb, kAlpha, kP, 3, 3 + 255);
  EXPECT_EQ(stored(r), ModelDiff(FullDelta{{{"w", w}}}));
}

TEST_F(MergeModelTest, TttStepsAreConcatenatedAndSortedStably) {
  auto step = [](std::uint32_t id, float marker) { return TttStep{id, {{"m", {marker}}}}; };
  // Steps are not merged: A's steps come first, then B's, stably sorted by id, so A's step 3 stays
  // before B's. An invalid p is ignored, and no flag is set.
  const ModelMergeResult r =
      merge(store(InPlaceTttDelta{{step(1, 1.0f), step(3, 3.0f)}}),
            store(InPlaceTttDelta{{step(2, 20.0f), step(3, 30.0f)}}), /*p=*/7.0);
  expect_flags(r, {false, false, false});
  EXPECT_EQ(
      stored(r),
      ModelDiff(InPlaceTttDelta{{step(1, 1.0f), step(2, 20.0f), step(3, 3.0f), step(3, 30.0f)}}));
}

TEST_F(MergeModelTest, WriterChecksCopiedAdapters) {
  // A stored document may break the shape rule (reading does not check it); copying it into the
  // result makes the writer refuse the merge.
  const std::string bad =
      R"({"layout":"model.diff.v1","diff":{"kind":"lora","adapters":[)"
      R"({"layer_id":3,"matrix":"k","rank":2,"in_dim":3,"out_dim":1,"a":[1,2,3,4,5],"b":[0,0]}]}})";
  const Digest a = blobs.put(bad);
  const Digest b = store(LoraDelta{{adapter(9, "q", 1, 1, 1, 1.0f)}});
  const int puts = blobs.puts();
  // The adapter is copied unchanged from A, and the writer rejects it because a has 5 values where
  // rank·in_dim is 6.
  EXPECT_EQ(error_text([&] { merge(a, b); }),
            "CAS integrity check failed for LoraAdapter L3/k: a.len 5 \u2260 rank\u00b7in_dim 6");
  EXPECT_EQ(blobs.puts(), puts);
}

TEST_F(MergeModelTest, ReadFailureOfAStopsBeforeB) {
  const Digest missing = Digest::of("nothing");
  const Digest b = store(FullDelta{});
  blobs.clear_gets();
  EXPECT_EQ(error_text([&] { merge(missing, b); }), "io: No such file or directory (os error 2)");
  // A's failed read is the only read, so B is never fetched, and the store's io text passes
  // through unchanged.
  EXPECT_EQ(blobs.total_gets(), 1);
}

}  // namespace
}  // namespace qn
