/*
 * Tests merge_effects, which reads two ledger blobs from the store, checks each one's header line,
 * counts its non-blank entry lines and stores an effects.merged.v1 record holding the three input
 * digests, the given side-effect classes and a summary of counts. Only B's entries are parsed as
 * JSON, and only to count those whose class is exactly irreversible; A's entries are counted
 * without being parsed. Any failure is raised as a StoreError with nothing put into the store, and
 * a bad header is shown in the JSON reader's debug notation. The ancestor digest is written into
 * the record but never read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/store_error.h"
#include "effects/ledger.h"
#include "merge/effects.h"
#include "merge_test_store.h"

namespace qn {
namespace {

using test::TempStore;

// The declared entry count is not used for counting: with this header, three lines after it count
// as 3 in the a_lines_not_parsed case.
const std::string kHeader = "{\"entries\":2,\"kind\":\"effects.ledger.v1\"}\n";

// One entry line whose side_effect_class is the given text unchanged, so the exact-match rule for
// irreversible can be tested with other spellings.
std::string entry_line(const std::string& cls) {
  return "{\"tool_id\":\"t\",\"side_effect_class\":\"" + cls + "\"}\n";
}

// Encodes a ledger through the real Ledger writer, with timestamps one second apart. The
// ledger_blobs case therefore expects b_irreversible_cached to equal B's entry count of 2.
std::string real_ledger(int entries, SideEffectClass cls) {
  Ledger ledger("secret");
  for (int i = 0; i < entries; ++i) {
    ledger.append(Timestamp{1700000000 + i, 0}, "tool", Digest::of("args"), "",
                  Digest::of("result"), cls);
  }
  return ledger.encode_blob();
}

// label names the generated test, a and b are the raw blobs stored as the two sides, and summary
// holds the counts expected in the record.
struct CountCase {
  std::string label;
  std::string a;
  std::string b;
  MergedEffectsSummary summary;
};

class EffectsCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(EffectsCounts, CountsEntryLines) {
  const CountCase& c = GetParam();
  TempStore ts;
  const Digest a = ts.cas().put(c.a);
  const Digest b = ts.cas().put(c.b);
  // The ancestor digest is never stored, and the empty class list becomes the empty
  // replay_with_new_key array.
  const Digest d = merge_effects(ts.cas(), a, b, Digest::of("x"), {});
  // The record is compared byte for byte. Its keys follow writing order (kind, parents, ancestor,
  // replay list, summary) rather than alphabetical order, with no spaces.
  const std::string expected =
      "{\"kind\":\"effects.merged.v1\",\"parent_a\":\"" + a.str() + "\",\"parent_b\":\"" + b.str() +
      "\",\"ancestor\":\"" + Digest::of("x").str() +
      "\",\"replay_with_new_key\":[],\"summary\":{\"a_entries\":" +
      std::to_string(c.summary.a_entries) +
      ",\"b_entries\":" + std::to_string(c.summary.b_entries) +
      ",\"b_irreversible_cached\":" + std::to_string(c.summary.b_irreversible_cached) + "}}";
  EXPECT_EQ(ts.cas().get(d), expected);
}

// An empty blob, or one holding only blank lines, has no header to reject and counts zero. A
// header needs no final line feed, may carry extra fields and may have spaces, tabs or a carriage
// return around it. Blank lines are skipped, and a last line without a line feed still counts.
INSTANTIATE_TEST_SUITE_P(
    Ledgers, EffectsCounts,
    ::testing::Values(
        CountCase{"ledger_blobs",
                  real_ledger(3, SideEffectClass::pure),
                  real_ledger(2, SideEffectClass::irreversible),
                  {3, 2, 2}},
        CountCase{"empty_and_line_feeds_only", "", "\n\n\n", {0, 0, 0}},
        CountCase{"header_only_without_line_feed",
                  "{\"kind\":\"effects.ledger.v1\"}",
                  "{\"kind\":\"effects.ledger.v1\"}",
                  {0, 0, 0}},
        CountCase{"blank_lines_and_no_final_line_feed",
                  "\n" + kHeader + "\n\n{}\n\n{}",
                  kHeader + "\n" + entry_line("pure") + "\n{}",
                  {2, 2, 0}},
        CountCase{"patched_header_and_spaces_around_it",
                  "{\"entries\":0,\"kind\":\"effects.ledger.v1\",\"verification_mode\":"
                  "\"tamper-detection\"}\n",
                  " \t{\"kind\":\"effects.ledger.v1\"} \r\n",
                  {0, 0, 0}},
        // A's entries are counted unparsed; B's carriage return after a value is whitespace.
        CountCase{
            "a_lines_not_parsed", kHeader + "not json\n\r\n{\n", kHeader + "{} \r\n", {3, 1, 0}},
        CountCase{"only_exact_irreversible_counts",
                  kHeader,
                  kHeader + entry_line("irreversible") + entry_line("Irreversible") +
                      "[\"irreversible\"]\n\"irreversible\"\n{\"side_effect_class\":null}\n" +
                      "{\"side_effect_class\":\"irreversible\",\"side_effect_class\":\"pure\"}\n",
                  {0, 6, 1}}),
    [](const auto& row) { return row.param.label; });

// Stores both blobs in a fresh store, runs the merge and returns the StoreError text, or "no
// error" if the merge succeeds. When b_reads is given, it receives how many times B's digest was
// read, but only on the error path.
std::string merge_error(const std::string& a_blob, const std::string& b_blob,
                        int* b_reads = nullptr) {
  TempStore ts;
  const Digest a = ts.cas().put(a_blob);
  const Digest b = ts.cas().put(b_blob);
  const int puts = ts.counter().puts();
  try {
    merge_effects(ts.cas(), a, b, Digest::of("x"), {});
  } catch (const StoreError& e) {
    EXPECT_EQ(ts.counter().puts(), puts) << "nothing is stored on failure";
    if (b_reads) *b_reads = ts.gets_of(b);
    return e.what();
  }
  return "no error";
}

// A header passes only if it is an object whose kind is exactly effects.ledger.v1. A bare number,
// a missing kind, a different kind, a kind with a trailing space, an array, or a kind that is not
// a string all fail, and an upper-case KIND key is not kind. The debug notation sorts object keys,
// so kind and entries appear in swapped order.
TEST(EffectsMerge, WrongHeadersFailWithTheHeaderInDebugNotation) {
  const std::string ok = kHeader;
  struct {
    std::string header;
    std::string shown;
  } cases[] = {
      {"5", "Number(5)"},
      {"{}", "Object {}"},
      {"{\"kind\":\"x\",\"entries\":2}",
       "Object {\"entries\": Number(2), \"kind\": String(\"x\")}"},
      {"{\"kind\":\"effects.ledger.v1 \"}", "Object {\"kind\": String(\"effects.ledger.v1 \")}"},
      {"[\"effects.ledger.v1\"]", "Array [String(\"effects.ledger.v1\")]"},
      {"{\"KIND\":\"effects.ledger.v1\",\"kind\":[null,true,-1.5]}",
       "Object {\"KIND\": String(\"effects.ledger.v1\"), \"kind\": Array [Null, Bool(true), "
       "Number(-1.5)]}"},
  };
  for (const auto& c : cases) {
    const std::string expected =
        "CAS integrity check failed for expected effects.ledger.v1, got " + c.shown;
    // As A the header ends in a line feed; as B it has none. Both forms are read as the header
    // line.
    EXPECT_EQ(merge_error(c.header + "\n", ok), expected) << "as A: " << c.header;
    EXPECT_EQ(merge_error(ok, c.header), expected) << "as B: " << c.header;
  }
}

// A record made by merging one ledger with itself in all three roles has kind effects.merged.v1.
// Passing it back as a side therefore fails the header check with kind Integrity. The message
// shows the record's keys sorted, unlike their stored order.
TEST(EffectsMerge, AnEarlierMergeRecordIsRejectedAsASide) {
  TempStore ts;
  const Digest ledger = ts.cas().put(kHeader);
  const Digest record = merge_effects(ts.cas(), ledger, ledger, ledger, {});
  try {
    merge_effects(ts.cas(), record, ledger, ledger, {});
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreErrorKind::Integrity);
    const std::string l = "String(\"" + ledger.str() + "\")";
    EXPECT_EQ(std::string(e.what()),
              "CAS integrity check failed for expected effects.ledger.v1, got Object {"
              "\"ancestor\": " +
                  l + ", \"kind\": String(\"effects.merged.v1\"), \"parent_a\": " + l +
                  ", \"parent_b\": " + l +
                  ", \"replay_with_new_key\": Array [], "
                  "\"summary\": Object {\"a_entries\": Number(0), \"b_entries\": Number(0), "
                  "\"b_irreversible_cached\": Number(0)}}");
  }
}

// The reader's own message follows "manifest: ", positioned within the line.
std::string json_error(const std::string& line) {
  // Parses the line directly, so the expected text carries the reader's own wording and position
  // instead of a hard-coded one. It returns "parsed" if the line is valid.
  try {
    json::parse_value(line);
  } catch (const json::Error& e) {
    return std::string("manifest: ") + e.what();
  }
  return "parsed";
}

TEST(EffectsMerge, JsonFaultsAreManifestErrors) {
  // A lone carriage return is whitespace to the reader, which then finds no value and reports end
  // of input at column 1.
  EXPECT_EQ(json_error("\r"), "manifest: EOF while parsing a value at line 1 column 1");
  // A header that is not JSON, in A: reported before B is read, even though B is faulty too.
  int b_reads = -1;
  // The A header's line feed is removed before parsing: the error equals the one for the same text
  // without it. b_reads of 0 shows that B was never fetched.
  EXPECT_EQ(merge_error("{\"kind\":\n", "garbage", &b_reads), json_error("{\"kind\":"));
  EXPECT_EQ(b_reads, 0);
  // B's entries are parsed; the same lines in A are merely counted.
  EXPECT_EQ(merge_error(kHeader + "\r\n", kHeader + "\r\n"), json_error("\r"));
  // B's valid {} line passes, and the first line that fails to parse is the one reported.
  EXPECT_EQ(merge_error(kHeader, kHeader + "{}\n[1,]\n"), json_error("[1,]"));
}

// A B digest that was never stored keeps the store's own Io kind; it is not turned into an
// integrity failure.
TEST(EffectsMerge, MissingLedgerIsTheStoresError) {
  TempStore ts;
  const Digest ok = ts.cas().put(kHeader);
  try {
    merge_effects(ts.cas(), ok, Digest::of("not stored"), ok, {});
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreErrorKind::Io);
  }
}

// The classes are written in the given order with duplicates kept, and network_only is written as
// network-only. A zero read count proves the ancestor is not fetched, even though it is absent.
TEST(EffectsMerge, RecordsClassesAndNeverReadsTheAncestor) {
  TempStore ts;
  const Digest ok = ts.cas().put(kHeader);
  const Digest absent = Digest::of("ancestor ledger");
  const Digest d = merge_effects(
      ts.cas(), ok, ok, absent,
      {SideEffectClass::pure, SideEffectClass::network_only, SideEffectClass::idempotent,
       SideEffectClass::irreversible, SideEffectClass::pure});
  EXPECT_EQ(ts.gets_of(absent), 0);
  const std::string expected =
      "{\"kind\":\"effects.merged.v1\",\"parent_a\":\"" + ok.str() + "\",\"parent_b\":\"" +
      ok.str() + "\",\"ancestor\":\"" + absent.str() +
      "\",\"replay_with_new_key\":[\"pure\",\"network-only\",\"idempotent\",\"irreversible\","
      "\"pure\"],\"summary\":{\"a_entries\":0,\"b_entries\":0,\"b_irreversible_cached\":0}}";
  EXPECT_EQ(ts.cas().get(d), expected);
}

TEST(EffectsMerge, DebugNotationEscapesQuotedTexts) {
  json::Object o;
  o["k\"\\"] = json::Value("a\tb\nc\rd" + std::string(1, '\0') + "e\u0301\u0085\u00e9\u4e2d");
  o["u"] = json::Value(uint64_t{18446744073709551615u});
  o["f"] = json::Value(1e16);
  o["z"] = json::Value(json::Array{});
  EXPECT_EQ(debug_value(json::Value(std::move(o))),
            "Object {\"f\": Number(1e+16), \"k\\\"\\\\\": String(\"a\\tb\\nc\\rd\\0e\\u{301}"
            "\\u{85}\u00e9\u4e2d\"), \"u\": Number(18446744073709551615), \"z\": Array []}");
}

}  // namespace
}  // namespace qn
