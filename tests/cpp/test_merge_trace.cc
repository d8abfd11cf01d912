/*
 * Tests the line-per-message trace format and the trace merge built on it. Traces are put into a
 * temporary store as blobs and read back with read_trace, and write_trace produces the canonical
 * text. DefaultTraceSummarizer turns the messages a sibling added past its common prefix with the
 * ancestor into one text of bounded size. merge_trace reads A, the sibling B and the ancestor X,
 * asks a summariser about B against X, and stores A's messages followed by one system message
 * carrying that text. RecordingSummarizer takes the default's place to capture what merge_trace
 * passes and to make the summariser throw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store_error.h"
#include "merge/trace.h"
#include "merge_test_store.h"

namespace qn {
namespace {

using test::TempStore;
using Messages = std::vector<TraceMessage>;

// The bytes are stored first, so the read goes through the same digest lookup that a stored trace
// would.
std::vector<TraceMessage> read_bytes(TempStore& ts, const std::string& bytes) {
  return read_trace(ts.cas(), ts.cas().put(bytes));
}

// Uses a fresh store for each call and returns the StoreError text, or "no error", so a read that
// wrongly succeeds shows up as a mismatch.
std::string read_error(const std::string& bytes) {
  TempStore ts;
  try {
    read_bytes(ts, bytes);
  } catch (const StoreError& e) {
    return e.what();
  }
  return "no error";
}

TEST(TraceFormat, WritesRoleFirstOneLinePerMessage) {
  // Keys come out role first, whatever order they were read in, and every message ends in a
  // newline, the last one included.
  EXPECT_EQ(write_trace(Messages{{"user", "hi"}}), "{\"role\":\"user\",\"content\":\"hi\"}\n");
  EXPECT_EQ(
      write_trace(Messages{{"a\"", "x\ny\x01"}, {"", ""}}),
      "{\"role\":\"a\\\"\",\"content\":\"x\\ny\\u0001\"}\n{\"role\":\"\",\"content\":\"\"}\n");
  EXPECT_EQ(write_trace(Messages{}), "");
}

TEST(TraceFormat, ReadsBothFormsAndSkipsEmptyLines) {
  TempStore ts;
  const std::string bytes =
      "\n{\"content\":\"hi\",\"role\":\"user\"}\n\n"
      "{\"role\":\"assistant\",\"extra\":[1,{\"deep\":null}],\"content\":\"ok\"}\r\n"
      " [\"tool\", \"r\\u00e9sult\"] \n"
      "{\"role\":\"system\",\"content\":\"last\"}";
  const Messages expected{
      {"user", "hi"}, {"assistant", "ok"}, {"tool", "r\u00e9sult"}, {"system", "last"}};
  EXPECT_EQ(read_bytes(ts, bytes), expected);
  EXPECT_EQ(read_bytes(ts, ""), Messages{});
  EXPECT_EQ(read_bytes(ts, "\n\n"), Messages{});
}

TEST(TraceFormat, ABadLineFailsTheWholeRead) {
  const std::string ok = "{\"role\":\"user\",\"content\":\"hi\"}\n";
  // Only a truly empty line is skipped: a line of spaces or a lone carriage return is parsed and
  // fails, even though \r before \n is accepted above. In the last row the good line is 30 bytes
  // long, so the space after its closing brace is column 31 and the stray x is column 32.
  struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\r", "EOF while parsing a value at line 1 column 1"},
      {"{}", "missing field `role` at line 1 column 2"},
      {"{\"role\":\"r\"}", "missing field `content` at line 1 column 12"},
      {"{\"role\":\"r\",\"role\":\"s\",\"content\":\"c\"}",
       "duplicate field `role` at line 1 column 18"},
      {"[\"r\"]",
       "invalid length 1, expected struct TraceMessage with 2 elements at line 1 column 5"},
      {"[\"r\",\"c\",\"x\"]", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct TraceMessage at line 1 column 1"},
      {"{\"role\":1,\"content\":\"c\"}",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {ok.substr(0, ok.size() - 1) + " x", "trailing characters at line 1 column 32"},
  };
  // The bad line is the third of four, between good lines, and it must still fail the whole read
  // with a manifest error instead of being skipped.
  for (const auto& c : cases) {
    // The position counts within the failing line, whatever stands before it.
    EXPECT_EQ(read_error(ok + ok + c.line + "\n" + ok), "manifest: " + c.message) << c.line;
  }
}

// One row: the sibling's and the ancestor's messages, the byte limit, and the exact text expected.
struct SummaryCase {
  std::string label;
  Messages sibling;
  Messages ancestor;
  uint64_t limit;
  std::string summary;
};

const TraceMessage u1{"user", "one"}, a1{"assistant", "two"}, u2{"user", "three"};

class DefaultSummary : public ::testing::TestWithParam<SummaryCase> {};

// The rows show the rule. Drop the longest common prefix of sibling and ancestor, keep at most the
// last four sibling messages left after it, format each as "[role] content" joined by " / ", and
// cut the result to limit bytes without splitting a UTF-8 character. When nothing is left the
// result is "(no divergence)".
TEST_P(DefaultSummary, SummarisesTheTail) {
  const SummaryCase& c = GetParam();
  DefaultTraceSummarizer s;
  EXPECT_EQ(s.summarize_divergence(c.sibling, c.ancestor, c.limit), c.summary);
}

// Traced example for cut_before_a_character: "[r] aé" is 7 bytes with é at bytes 5 and 6, so a
// 6-byte cut would split it and the text stops at 5, giving "[r] a". cut_inside_the_role shows
// that the cut ignores the bracket layout and can leave a lone "[".
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSummary,
    ::testing::Values(
        SummaryCase{"equal", {u1, a1}, {u1, a1}, 1024, "(no divergence)"},
        SummaryCase{"prefix_of_ancestor", {u1}, {u1, a1, u2}, 1024, "(no divergence)"},
        SummaryCase{"both_empty", {}, {}, 1024, "(no divergence)"},
        SummaryCase{"two_added",
                    {u1, {"user", "hello"}, {"assistant", "hi"}},
                    {u1},
                    1024,
                    "[user] hello / [assistant] hi"},
        SummaryCase{"empty_ancestor_last_four",
                    {u1, a1, u2, {"a", "4"}, {"b", "5"}},
                    {},
                    1024,
                    "[assistant] two / [user] three / [a] 4 / [b] 5"},
        SummaryCase{
            "changed_early_and_five_added",
            {u1, {"assistant", "TWO"}, {"c", "1"}, {"c", "2"}, {"c", "3"}, {"c", "4"}, {"c", "5"}},
            {u1, a1, u2},
            1024,
            "[c] 2 / [c] 3 / [c] 4 / [c] 5"},
        SummaryCase{"same_content_other_role", {{"system", "one"}}, {u1}, 1024, "[system] one"},
        SummaryCase{"no_escaping", {{"r\"", "a\nb"}}, {}, 1024, "[r\"] a\nb"},
        SummaryCase{"cut_to_limit", {{"r", "abcdef"}}, {}, 6, "[r] ab"},
        SummaryCase{"cut_before_a_character", {{"r", "a\u00e9"}}, {}, 6, "[r] a"},
        SummaryCase{"cut_before_a_four_byte_character", {{"r", "\U0001F600"}}, {}, 7, "[r] "},
        SummaryCase{"limit_zero", {u1}, {}, 0, "(no divergence)"},
        SummaryCase{"cut_inside_the_role", {{"\u00e9", ""}}, {}, 2, "["}),
    [](const auto& row) { return row.param.label; });

// Hands back a fixed text and records what it was given.
class RecordingSummarizer final : public TraceSummarizer {
 public:
  // The spans only view the caller's messages, so they are copied at once. Inputs are recorded
  // even when the call then throws, so tests can inspect a failed call.
  std::string summarize_divergence(std::span<const TraceMessage> sibling,
                                   std::span<const TraceMessage> ancestor,
                                   uint64_t limit) override {
    seen_sibling.assign(sibling.begin(), sibling.end());
    seen_ancestor.assign(ancestor.begin(), ancestor.end());
    seen_limit = limit;
    if (fail) throw StoreError::io("summariser down");
    return reply;
  }
  std::string reply = "x";
  bool fail = false;
  Messages seen_sibling, seen_ancestor;
  uint64_t seen_limit = 0;
};

// A holds three forms and is rewritten canonically: role first, the array line expanded and the
// unknown id key dropped, and then the system message is appended. B is X plus one user message,
// so that message is the whole summary.
TEST(TraceMerge, AppendsTheSummaryToAsMessages) {
  TempStore ts;
  // A as the snapshot writes it (content first), with an array-form line and an extra key.
  const Digest a = ts.cas().put(
      "{\"content\":\"hi\",\"role\":\"user\"}\n[\"assistant\",\"yo\"]\n"
      "{\"role\":\"tool\",\"id\":7,\"content\":\"t\"}\n");
  const Digest x = ts.cas().put("{\"content\":\"hi\",\"role\":\"user\"}\n");
  const Digest b = ts.cas().put(
      "{\"content\":\"hi\",\"role\":\"user\"}\n{\"content\":\"hello\",\"role\":\"user\"}\n");
  DefaultTraceSummarizer s;
  const TraceMergeResult r = merge_trace(ts.cas(), a, b, x, s);
  EXPECT_EQ(r.text, "[merged from sibling] [user] hello");
  // approx_tokens is the text's byte count divided by four, rounded down: "[merged from sibling] "
  // is 22 bytes and "[user] hello" is 12, so 34 / 4 = 8.
  EXPECT_EQ(r.approx_tokens, 34u / 4);
  EXPECT_EQ(ts.cas().get(r.cid),
            "{\"role\":\"user\",\"content\":\"hi\"}\n"
            "{\"role\":\"assistant\",\"content\":\"yo\"}\n"
            "{\"role\":\"tool\",\"content\":\"t\"}\n"
            "{\"role\":\"system\",\"content\":\"[merged from sibling] [user] hello\"}\n");
}

TEST(TraceMerge, NoDivergenceAndEmptyA) {
  TempStore ts;
  const Digest empty = ts.cas().put("");
  const Digest x = ts.cas().put("{\"content\":\"hi\",\"role\":\"user\"}\n");
  DefaultTraceSummarizer s;
  // B equals X, so nothing diverges; A is empty, so the stored trace holds only the system
  // message, and 37 / 4 rounds down to 9 tokens.
  const TraceMergeResult r = merge_trace(ts.cas(), empty, x, x, s);
  EXPECT_EQ(r.text, "[merged from sibling] (no divergence)");
  EXPECT_EQ(r.text.size(), 37u);
  EXPECT_EQ(r.approx_tokens, 9u);
  EXPECT_EQ(ts.cas().get(r.cid),
            "{\"role\":\"system\",\"content\":\"[merged from sibling] (no divergence)\"}\n");
}

TEST(TraceMerge, LongSummaryIsCutOnACharacter) {
  TempStore ts;
  const Digest x = ts.cas().put("");
  // "[uu] " then 'é' (two bytes) from byte 5: byte 1024 is the second byte of a character.
  std::string content;
  for (int i = 0; i < 600; ++i) content += "\u00e9";
  const Digest b = ts.cas().put(write_trace(Messages{{"uu", content}}));
  DefaultTraceSummarizer s;
  const TraceMergeResult r = merge_trace(ts.cas(), x, b, x, s);
  // The limit of 1024 leaves 1019 bytes after "[uu] ". Ending at 1019 would split a character, so
  // the cut keeps 1018 bytes, which is 509 é. With the 22-byte prefix that makes 1045 bytes, and
  // 1045 / 4 = 261 tokens.
  EXPECT_EQ(r.text, "[merged from sibling] [uu] " + content.substr(0, 1018));
  EXPECT_EQ(r.text.size(), 1045u);
  EXPECT_EQ(r.approx_tokens, 261u);
}

TEST(TraceMerge, HandsTheSummariserBAndTheAncestor) {
  TempStore ts;
  const Digest a = ts.cas().put("");
  const Digest b = ts.cas().put("[\"b\",\"1\"]\n");
  const Digest x = ts.cas().put("[\"x\",\"1\"]\n");
  RecordingSummarizer s;
  s.reply = "custom";
  const TraceMergeResult r = merge_trace(ts.cas(), a, b, x, s);
  // A is never passed to the summariser: it sees B as the sibling, X as the ancestor and a limit
  // of 1024, and its reply follows the prefix unchanged.
  EXPECT_EQ(s.seen_sibling, (Messages{{"b", "1"}}));
  EXPECT_EQ(s.seen_ancestor, (Messages{{"x", "1"}}));
  EXPECT_EQ(s.seen_limit, 1024u);
  EXPECT_EQ(r.text, "[merged from sibling] custom");
}

TEST(TraceMerge, FailuresStoreNothing) {
  TempStore ts;
  const Digest ok = ts.cas().put("");
  const Digest bad = ts.cas().put(" \n");
  // Taken after setup, so only writes made by the merges below can change the count.
  const int puts = ts.counter().puts();
  RecordingSummarizer s;
  auto error_of = [&](const Digest& a, const Digest& b, const Digest& x) -> std::string {
    try {
      merge_trace(ts.cas(), a, b, x, s);
    } catch (const StoreError& e) {
      return e.what();
    }
    return "no error";
  };
  // The three failures are a malformed line in B, a missing ancestor blob and a throwing
  // summariser; each one reaches the caller as a StoreError, and the unchanged put count shows
  // that no trace was stored.
  EXPECT_EQ(error_of(ok, bad, ok), "manifest: EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(error_of(ok, ok, Digest::of("gone")), "io: No such file or directory (os error 2)");
  s.fail = true;
  EXPECT_EQ(error_of(ok, ok, ok), "io: summariser down");
  EXPECT_EQ(ts.counter().puts(), puts);
}

}  // namespace
}  // namespace qn
