/*
 * Tests the model.diff.v1 document. It covers writing each ModelDiff kind to exact bytes, the sort
 * applied by canonicalize_model_diff, the LoRA shape rule, and decoding: the forms it accepts, the
 * manifest messages it gives for bad input and the integrity error for a wrong layout.
 * write_model_diff validates and sorts before storing into a MemoryBlobStore, decode_model_diff
 * works on raw bytes, and read_model_diff loads by digest. Round trips check that every kind reads
 * back equal and rewrites to the same digest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/store_error.h"
#include "model/model_diff.h"
#include "model/model_diff_canonical.h"
#include "model/model_diff_reader.h"
#include "model/model_diff_writer.h"
#include "test_support.h"

namespace qn {
namespace {

using test::MemoryBlobStore;

// The not-equal sign that shape-rule messages place between the actual and the expected length.
constexpr char kNe[] = "\u2260";
// The envelope prefix; doc() wraps a diff body with it and adds the closing brace.
const std::string kHead = R"({"layout":"model.diff.v1","diff":)";

std::string doc(const std::string& diff) { return kHead + diff + "}"; }

// Returns the thrown StoreError so its kind and text can be checked. If nothing throws, it returns
// an io error saying "no error", which fails those checks.
StoreError caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StoreError& e) {
    return e;
  }
  return StoreError::io("no error");
}

// A 1×1×1 adapter with one value each in a and b, which meets the shape rule: a.len = rank·in_dim
// = 1 and b.len = out_dim·rank = 1.
LoraAdapter adapter(std::uint32_t layer, std::string matrix) {
  return LoraAdapter{layer, std::move(matrix), 1, 1, 1, {0.0f}, {0.0f}};
}

// --- writing ---------------------------------------------------------------------------------

TEST(WriteModelDiff, ExactBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  // Rows show the writer's rules. The layout key comes first and kind leads the diff. Map keys are
  // sorted by bytes, so "10" precedes "9". Whole floats gain ".0", 0.1f prints as 0.1 and 1e13f as
  // 1e+13. NaN and both infinities become null, and TTT steps are sorted by step_id.
  const struct {
    ModelDiff diff;
    std::string bytes;
  } cases[] = {
      {LoraDelta{}, doc(R"({"kind":"lora","adapters":[]})")},
      {IA3Delta{}, doc(R"({"kind":"ia3","scaling":{}})")},
      {FullDelta{}, doc(R"({"kind":"full","params":{}})")},
      {InPlaceTttDelta{}, doc(R"({"kind":"in-place-ttt","steps":[]})")},
      {LoraDelta{{LoraAdapter{3, "k", 1, 2, 1, {0.0f, 0.0f}, {0.0f}}}},
       doc(R"({"kind":"lora","adapters":[{"layer_id":3,"matrix":"k","rank":1,"in_dim":2,)"
           R"("out_dim":1,"a":[0.0,0.0],"b":[0.0]}]})")},
      {IA3Delta{{{"10", {{"v", {}}, {"q", {1.0f}}}}, {"9", {}}}},
       doc(R"({"kind":"ia3","scaling":{"10":{"q":[1.0],"v":[]},"9":{}}})")},
      {FullDelta{{{"w\"", {0.1f, -2.5f, 1e-7f, 1e13f, -0.0f}}, {"n", {std::nanf(""), inf, -inf}}}},
       doc(R"({"kind":"full","params":{"n":[null,null,null],"w\"":[0.1,-2.5,1e-7,1e+13,-0.0]}})")},
      {InPlaceTttDelta{{TttStep{4294967295u, {{"b", {2.0f}}, {"a", {}}}}, TttStep{7, {}}}},
       doc(R"({"kind":"in-place-ttt","steps":[{"step_id":7,"deltas":{}},)"
           R"({"step_id":4294967295,"deltas":{"a":[],"b":[2.0]}}]})")},
  };
  // Each case gets a fresh store, and the digest must equal Digest::of of the expected bytes.
  for (const auto& c : cases) {
    MemoryBlobStore store;
    const Digest d = write_model_diff(store, c.diff);
    EXPECT_EQ(store.get(d), c.bytes);
    EXPECT_EQ(d, Digest::of(c.bytes));
  }
}

TEST(WriteModelDiff, OrdersAdaptersAndStepsStably) {
  LoraAdapter first_k = adapter(1, "k"), second_k = adapter(1, "k");
  second_k.a = {5.0f};
  ModelDiff lora = LoraDelta{{adapter(2, "q"), adapter(1, "v"), first_k, adapter(10, "a"),
                              adapter(9, "z"), adapter(1, "key"), adapter(1, "Q"), second_k}};
  // Adapters sort by layer_id, then by matrix as bytes ("Q" before "k" before "key"). The sort is
  // stable: the two equal (1, "k") adapters, told apart by a, keep their input order.
  canonicalize_model_diff(lora);
  std::vector<std::pair<std::uint32_t, std::string>> order;
  for (const auto& x : std::get<LoraDelta>(lora).adapters) {
    order.emplace_back(x.layer_id, x.matrix);
  }
  const std::vector<std::pair<std::uint32_t, std::string>> want{
      {1, "Q"}, {1, "k"}, {1, "k"}, {1, "key"}, {1, "v"}, {2, "q"}, {9, "z"}, {10, "a"}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(std::get<LoraDelta>(lora).adapters[1], first_k);
  EXPECT_EQ(std::get<LoraDelta>(lora).adapters[2], second_k);

  ModelDiff ttt = InPlaceTttDelta{{TttStep{4294967295u, {}}, TttStep{3, {{"x", {}}}},
                                   TttStep{1, {}}, TttStep{3, {{"y", {}}}}, TttStep{2, {}}}};
  // Steps sort by step_id, also stably: the id-3 step holding "x" stays ahead of the one holding
  // "y".
  canonicalize_model_diff(ttt);
  const auto& steps = std::get<InPlaceTttDelta>(ttt).steps;
  std::vector<std::uint32_t> ids;
  for (const auto& s : steps) ids.push_back(s.step_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 3, 4294967295u}));
  EXPECT_TRUE(steps[2].deltas.count("x"));
}

TEST(ValidateLoraAdapter, ShapeRule) {
  // Rank 0 with empty a and b satisfies the rule, whatever the dimensions.
  EXPECT_NO_THROW(validate_lora_adapter(LoraAdapter{0, "k", 0, 5, 9, {}, {}}));
  // a.len must equal rank·in_dim and b.len must equal out_dim·rank, and a is checked first;
  // failures are Integrity errors naming the layer and matrix. In the third row a holds 2 = 2·1
  // values, so b's 1 against 3·2 = 6 is what gets reported.
  const struct {
    LoraAdapter adapter;
    std::string text;
  } cases[] = {
      {LoraAdapter{3, "k", 2, 3, 1, {1, 2, 3, 4, 5}, {0, 0}},
       std::string("LoraAdapter L3/k: a.len 5 ") + kNe + " rank\u00b7in_dim 6"},
      // Both wrong: only a is reported.
      {LoraAdapter{3, "k", 2, 3, 1, {}, {}},
       std::string("LoraAdapter L3/k: a.len 0 ") + kNe + " rank\u00b7in_dim 6"},
      {LoraAdapter{7, "q proj\"", 2, 1, 3, {1, 2}, {1}},
       std::string("LoraAdapter L7/q proj\": b.len 1 ") + kNe + " out_dim\u00b7rank 6"},
      // The product is taken in 64 bits.
      {LoraAdapter{0, "big", 65536, 65536, 0, {}, {}},
       std::string("LoraAdapter L0/big: a.len 0 ") + kNe + " rank\u00b7in_dim 4294967296"},
  };
  for (const auto& c : cases) {
    const StoreError e = caught([&] { validate_lora_adapter(c.adapter); });
    EXPECT_EQ(e.kind(), StoreErrorKind::Integrity);
    EXPECT_EQ(e.inner(), c.text);
  }
}

TEST(WriteModelDiff, FirstFailureAfterSortingIsReportedAndNothingStored) {
  // late (layer 5) fails on a and early (layer 2) fails on b. After sorting, early comes first, so
  // its error is the one reported, and the failed write stores nothing.
  LoraAdapter late = adapter(5, "a"), early = adapter(2, "b");
  late.a.clear();
  early.b.clear();
  MemoryBlobStore store;
  const StoreError e = caught([&] { write_model_diff(store, LoraDelta{{late, early}}); });
  EXPECT_EQ(e.inner(), std::string("LoraAdapter L2/b: b.len 0 ") + kNe + " out_dim\u00b7rank 1");
  EXPECT_EQ(store.count(), 0u);
}

// --- reading ---------------------------------------------------------------------------------

ModelDiff decode(const std::string& bytes) { return decode_model_diff(bytes); }

TEST(ReadModelDiff, AcceptedForms) {
  const ModelDiff empty_lora = LoraDelta{};
  const float inf = std::numeric_limits<float>::infinity();
  // Accepted: keys in any order, the array form of both envelope and union, whitespace around the
  // document, escaped key names, unknown fields (ignored), duplicate map keys (the last wins,
  // replacing the whole inner map), integers as floats, and out-of-range values such as 1e39,
  // which read as infinity.
  const struct {
    std::string bytes;
    ModelDiff want;
  } cases[] = {
      {doc(R"({"kind":"lora","adapters":[]})"), empty_lora},
      {doc(R"({"adapters":[],"kind":"lora"})"), empty_lora},
      {R"(["model.diff.v1",["lora",[]]])", empty_lora},
      {R"({"diff":{"adapters":[],"kind":"lora"},"layout":"model.diff.v1"})", empty_lora},
      {" \n" + doc(R"({"k\u0069nd":"lora","adapters":[]})") + "\r\n\t", empty_lora},
      {R"({"layout":"model.diff.v1","diff":{"kind":"full","params":{},"note":1},"extra":null})",
       FullDelta{}},
      {doc(R"({"kind":"full","params":{"w":[1],"w":[2]}})"), FullDelta{{{"w", {2.0f}}}}},
      {doc(R"({"kind":"full","params":{"w":[1e39,-1e39,1,-2,0.5e1,-0]}})"),
       FullDelta{{{"w", {inf, -inf, 1.0f, -2.0f, 5.0f, -0.0f}}}}},
      {doc(R"(["ia3",{"l":{"q":[1],"q":[]},"l":{"v":[3]}}])"), IA3Delta{{{"l", {{"v", {3.0f}}}}}}},
      {doc(R"(["in-place-ttt",[[5,{"x":[1]}],{"deltas":{},"step_id":2,"z":[[]]}]])"),
       InPlaceTttDelta{{TttStep{5, {{"x", {1.0f}}}}, TttStep{2, {}}}}},
      // The shape rule is the writer's, not the reader's.
      {doc(R"({"kind":"lora","adapters":[[4294967295,"m",4294967295,4294967295,0,[],[]]]})"),
       LoraDelta{{LoraAdapter{4294967295u, "m", 4294967295u, 4294967295u, 0, {}, {}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ModelDiff got;
    ASSERT_NO_THROW(got = decode(c.bytes));
    EXPECT_EQ(got, c.want);
  }
}

// One rejected document, with the reader's message minus its position.
struct BadDocument {
  std::string bytes;
  std::string message;  // the JSON reader's message, before its position suffix
};

// Lets gtest print a failing row as its message and the first 120 bytes of its document, which is
// very long for the nesting rows.
void PrintTo(const BadDocument& d, std::ostream* os) {
  *os << d.message << " <- " << d.bytes.substr(0, 120);
}

class ReadModelDiffErrors : public ::testing::TestWithParam<BadDocument> {};

// Only the text up to " at line " is compared, so the position may vary but the kind and message
// may not.
TEST_P(ReadModelDiffErrors, ManifestCaseWithMessage) {
  const StoreError e = caught([&] { decode(GetParam().bytes); });
  EXPECT_EQ(e.kind(), StoreErrorKind::Manifest) << e.what();
  const std::string prefix = "manifest: " + GetParam().message + " at line ";
  EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
}

// depth opening brackets followed by the same number of closing ones.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kUnknown = "expected one of `lora`, `ia3`, `full`, `in-place-ttt`";

// Among the rows, a layout of model.diff.v2 with a bad payload fails on the payload, not on the
// layout. A syntax error later in the document outranks an earlier type error, and an unknown tag
// is reported even when it comes after the payload. Nesting 100000 deep is refused with a
// recursion error, except in the tag position, where the nested array fails as a type error.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadModelDiffErrors,
    ::testing::Values(
        // Not one JSON value.
        BadDocument{"", "EOF while parsing a value"},
        BadDocument{doc(R"({"kind":"lora","adapters":[]})") + "x", "trailing characters"},
        BadDocument{kHead + R"({"kind":"lora","adapters":[)", "EOF while parsing a list"},
        // Envelope.
        BadDocument{"5", "invalid type: integer `5`, expected struct Envelope"},
        BadDocument{"{}", "missing field `layout`"},
        BadDocument{R"({"diff":{"kind":"lora","adapters":[]}})", "missing field `layout`"},
        BadDocument{R"({"layout":"model.diff.v1"})", "missing field `diff`"},
        BadDocument{R"({"layout":"a","layout":"b"})", "duplicate field `layout`"},
        BadDocument{R"({"layout":7})", "invalid type: integer `7`, expected a string"},
        BadDocument{R"(["model.diff.v1"])",
                    "invalid length 1, expected struct Envelope with 2 elements"},
        BadDocument{R"(["model.diff.v1",["lora",[]],1])", "trailing characters"},
        BadDocument{R"(["model.diff.v1",["lora",[]],])", "trailing comma"},
        // A document of another kind.
        BadDocument{R"({"version":1,"entries":[]})", "missing field `layout`"},
        // The tagged union.
        BadDocument{doc("null"), "invalid type: null, expected internally tagged enum ModelDiff"},
        BadDocument{doc(R"("lora")"),
                    R"(invalid type: string "lora", expected internally tagged enum ModelDiff)"},
        BadDocument{doc(R"({"kind":"LoRA","adapters":[]})"), "unknown variant `LoRA`, " + kUnknown},
        BadDocument{doc(R"({"adapters":[],"kind":"model"})"),
                    "unknown variant `model`, " + kUnknown},
        BadDocument{doc(R"({"kind":0})"), "invalid type: integer `0`, expected variant identifier"},
        BadDocument{doc(R"({"adapters":[]})"), "missing field `kind`"},
        BadDocument{doc(R"({"kind":"lora","kind":"lora","adapters":[]})"),
                    "duplicate field `kind`"},
        BadDocument{doc("[]"), "missing field `kind`"},
        BadDocument{doc(R"(["lora"])"),
                    "invalid length 0, expected struct LoraDelta with 1 element"},
        BadDocument{doc(R"(["in-place-ttt"])"),
                    "invalid length 0, expected struct InPlaceTttDelta with 1 element"},
        BadDocument{doc(R"(["ia3",{},1])"), "invalid length 2, expected 1 element in sequence"},
        // The payload is read only after the whole union was checked.
        BadDocument{doc(R"({"kind":"full","params":5,"x":[})"), "expected value"},
        BadDocument{doc(R"({"params":5,"kind":"nope"})"), "unknown variant `nope`, " + kUnknown},
        BadDocument{R"({"layout":"model.diff.v2","diff":{"kind":"full"}})",
                    "missing field `params`"},
        // Payload records and values.
        BadDocument{doc(R"({"kind":"lora","adapters":[],"adapters":[]})"),
                    "duplicate field `adapters`"},
        BadDocument{doc(R"({"kind":"lora","adapters":{}})"),
                    "invalid type: map, expected a sequence"},
        BadDocument{doc(R"({"kind":"lora","adapters":[5]})"),
                    "invalid type: integer `5`, expected struct LoraAdapter"},
        BadDocument{doc(R"({"kind":"lora","adapters":[[1,"k",1,1,1,[0],[0],9]]})"),
                    "invalid length 8, expected 7 elements in sequence"},
        BadDocument{doc(R"({"kind":"lora","adapters":[[1,"k",1]]})"),
                    "invalid length 3, expected struct LoraAdapter with 7 elements"},
        BadDocument{doc(R"({"kind":"lora","adapters":[{"layer_id":-1}]})"),
                    "invalid value: integer `-1`, expected u32"},
        BadDocument{doc(R"({"kind":"lora","adapters":[{"layer_id":4294967296}]})"),
                    "invalid value: integer `4294967296`, expected u32"},
        BadDocument{doc(R"({"kind":"lora","adapters":[{"layer_id":1.5}]})"),
                    "invalid type: floating point `1.5`, expected u32"},
        BadDocument{doc(R"({"kind":"lora","adapters":[{"layer_id":1,"matrix":2}]})"),
                    "invalid type: integer `2`, expected a string"},
        BadDocument{doc(R"({"kind":"lora","adapters":[{"layer_id":1,"matrix":"k"}]})"),
                    "missing field `rank`"},
        BadDocument{doc(R"({"kind":"full","params":{"w":[1,null]}})"),
                    "invalid type: null, expected f32"},
        BadDocument{doc(R"({"kind":"full","params":{"w":["1"]}})"),
                    R"(invalid type: string "1", expected f32)"},
        BadDocument{doc(R"({"kind":"full","params":[]})"),
                    "invalid type: sequence, expected a map"},
        BadDocument{doc(R"({"kind":"ia3","scaling":{"l":[1]}})"),
                    "invalid type: sequence, expected a map"},
        BadDocument{doc(R"({"kind":"in-place-ttt","steps":[[1,{}],[2]]})"),
                    "invalid length 1, expected struct TttStep with 2 elements"},
        BadDocument{doc(R"({"kind":"in-place-ttt","steps":[true]})"),
                    "invalid type: boolean `true`, expected struct TttStep"},
        // Hostile nesting: refused, never a crash.
        BadDocument{doc(R"({"kind":"full","params":{"w":)" + nested(100000) + "}}"),
                    "recursion limit exceeded"},
        BadDocument{doc(R"(["full",)" + nested(100000) + "]"), "recursion limit exceeded"},
        BadDocument{doc(nested(100000)), "invalid type: sequence, expected variant identifier"}));

// A wrong layout is an Integrity error whose message names the expected and the found layout.
TEST(ReadModelDiff, LayoutIsCheckedAfterTheWholeDocument) {
  const StoreError e =
      caught([] { decode(R"({"layout":"model.diff.v2","diff":{"kind":"full","params":{}}})"); });
  EXPECT_EQ(e.kind(), StoreErrorKind::Integrity);
  EXPECT_STREQ(e.what(),
               "CAS integrity check failed for expected layout model.diff.v1, got model.diff.v2");
  // Syntax after the document beats the layout test.
  const StoreError trailing =
      caught([] { decode(R"({"layout":"x","diff":{"kind":"full","params":{}}} ,)"); });
  EXPECT_EQ(trailing.kind(), StoreErrorKind::Manifest);
}

// An unknown field nested 1000 deep is skipped, and the document still decodes.
TEST(ReadModelDiff, SkippedValuesMayNestDeeply) {
  const std::string bytes = R"({"layout":"model.diff.v1","x":)" + nested(1000) +
                            R"(,"diff":{"kind":"full","params":{}}})";
  EXPECT_EQ(decode(bytes), ModelDiff(FullDelta{}));
}

// Writing turns NaN into null, but reading requires an f32 there, so such a diff is stored yet
// cannot be read back.
TEST(ModelDiffRoundTrip, NonFiniteValuesAreWrittenAsNullAndRefusedOnRead) {
  MemoryBlobStore store;
  const Digest d = write_model_diff(store, FullDelta{{{"w", {1.0f, std::nanf("")}}}});
  const StoreError e = caught([&] { read_model_diff(store, d); });
  EXPECT_EQ(e.kind(), StoreErrorKind::Manifest);
  EXPECT_NE(std::string(e.what()).find("invalid type: null, expected f32"), std::string::npos);
}

// Values include the largest finite float magnitude, a tiny subnormal, large whole numbers and a
// matrix name with a non-ASCII character and a newline. Each must survive the text form exactly.
TEST(ModelDiffRoundTrip, EveryKindReadsBackAndRewritesIdentically) {
  const ModelDiff diffs[] = {
      LoraDelta{{LoraAdapter{1, "q\u00e9\n", 2, 1, 1, {0.1f, -3.4028235e38f}, {1e-45f, 7.0f}},
                 adapter(1, "q\u00e9\n")}},
      IA3Delta{{{"0", {{"k", {0.5f, 1.5f}}}}, {"1", {}}}},
      FullDelta{{{"", {}}, {"emb", {123456792.0f, 16777216.0f, 0.000001f}}}},
      InPlaceTttDelta{{TttStep{0, {{"d", {2.0f}}}}, TttStep{0, {}}}},
  };
  for (const auto& diff : diffs) {
    MemoryBlobStore store;
    const Digest d = write_model_diff(store, diff);
    const ModelDiff back = read_model_diff(store, d);
    EXPECT_EQ(back, diff);
    // Rewriting the decoded value must reproduce the original digest.
    EXPECT_EQ(write_model_diff(store, back), d);
  }
}

// is_empty looks only at the top-level list or map: a single entry, even an empty one, makes a
// diff non-empty.
TEST(ModelDiff, EmptinessAndKinds) {
  EXPECT_TRUE(is_empty(LoraDelta{}));
  EXPECT_FALSE(is_empty(LoraDelta{{LoraAdapter{}}}));
  EXPECT_FALSE(is_empty(IA3Delta{{{"l", {}}}}));
  EXPECT_FALSE(is_empty(FullDelta{{{"w", {}}}}));
  EXPECT_FALSE(is_empty(InPlaceTttDelta{{TttStep{}}}));
  EXPECT_EQ(kind_tag(kind_of(InPlaceTttDelta{})), "in-place-ttt");
  EXPECT_EQ(kind_tag(kind_of(IA3Delta{})), "ia3");
}

}  // namespace
}  // namespace qn
