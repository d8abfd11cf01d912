/*
 * Tests manifest encoding, decoding and storage. manifest_to_json writes members in a fixed order
 * that must match kCanonical byte for byte, because the CID is the digest of those bytes.
 * parse_manifest accepts that form, extra or reordered members and a positional array form, and
 * reports failures as json::Error texts with line and column. manifest_to_value gives a generic
 * Value whose keys sort by bytes. The fixture checks put_manifest and read_manifest against a
 * store that keeps each manifest as a blob and also as a copy under images named by the CID's hex.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/file_io.h"
#include "core/manifest.h"
#include "core/manifest_io.h"
#include "core/store_error.h"
#include "test_support.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// These are the exact bytes of sample(): members in declared order, the fingerprint's quote
// escaped, 123456000 ns written as the six-digit fraction .123456, and parents last.
constexpr const char* kCanonical =
    "{\"schema_version\":1,\"media_type\":\"application/vnd.quillon.image.v1+json\","
    "\"agent\":{\"kind\":\"coder\",\"version\":\"0.1.0\",\"fingerprint\":\"f\\\"p\"},"
    "\"model\":{\"base\":\"d1\",\"diff\":\"d2\"},\"cache\":{\"layout\":\"paged\",\"manifest\":"
    "\"d3\"},"
    "\"world\":{\"fs\":\"d4\",\"env\":\"d5\",\"procs\":\"d6\"},\"effects\":{\"ledger\":\"d7\"},"
    "\"trace\":{\"messages\":\"d8\"},\"created_at\":\"2025-01-02T03:04:05.123456Z\","
    "\"parents\":[\"p1\",\"p2\"]}";

// Every field holds a distinct short text, so a swapped field shows up in the bytes. The digests
// are built from plain texts rather than computed with Digest::of.
Manifest sample() {
  Manifest m;
  m.agent = {"coder", "0.1.0", "f\"p"};
  m.model = {Digest("d1"), Digest("d2")};
  m.cache = {"paged", Digest("d3")};
  m.world = {Digest("d4"), Digest("d5"), Digest("d6")};
  m.effects = {Digest("d7")};
  m.trace = {Digest("d8")};
  m.created_at = {1735787045, 123'456'000};
  m.parents = {Digest("p1"), Digest("p2")};
  return m;
}

// Replaces only the first occurrence of from. If from is absent, the EXPECT names it.
std::string replaced(std::string doc, std::string_view from, std::string_view to) {
  const size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return doc.replace(at, from.size(), to);
}

// Returns the json::Error text, or "no error", so tables can compare messages directly. Other
// exception types propagate.
std::string parse_error(const std::string& doc) {
  try {
    parse_manifest(doc);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "no error";
}

// Builds the position suffix of a message. Columns count the bytes consumed, so a match of length
// 3 at offset 10 gives column 13.
std::string at(const std::string& doc, std::string_view after) {
  const size_t i = doc.find(after);
  return " at line 1 column " + std::to_string(i + after.size());
}

// With parents cleared, the writer still emits an empty parents array, and reading that back gives
// an equal manifest.
TEST(Manifest, CanonicalBytes) {
  EXPECT_EQ(manifest_to_json(sample()), kCanonical);
  Manifest m = sample();
  m.parents.clear();
  const std::string json = manifest_to_json(m);
  EXPECT_TRUE(json.ends_with(",\"parents\":[]}")) << json;
  EXPECT_EQ(parse_manifest(json), m);
}

TEST(Manifest, ReadsEveryAcceptedForm) {
  const std::string canon = kCanonical;
  EXPECT_EQ(parse_manifest(canon), sample());

  const std::string no_parents = replaced(canon, ",\"parents\":[\"p1\",\"p2\"]", "");
  Manifest m = parse_manifest(no_parents);
  EXPECT_TRUE(m.parents.empty());
  EXPECT_NE(manifest_to_json(m), no_parents);  // gains "parents":[] and so another CID

  // Unknown members are skipped at the top level and inside nested objects, whatever values they
  // hold.
  const std::string extras =
      replaced(replaced(canon, "{\"schema_version\"", "{\"x\":[{}],\"schema_version\""),
               "\"ledger\":\"d7\"", "\"ledger\":\"d7\",\"y\":null");
  EXPECT_EQ(parse_manifest(extras), sample());

  // The positional form here has nine elements and omits parents, so the parents are set before
  // comparing.
  const std::string arrays =
      "[1,\"application/"
      "vnd.quillon.image.v1+json\",[\"coder\",\"0.1.0\",\"f\\\"p\"],[\"d1\",\"d2\"],"
      "[\"paged\",\"d3\"],[\"d4\",\"d5\",\"d6\"],[\"d7\"],[\"d8\"],\"2025-01-02T03:04:05."
      "123456Z\"]";
  Manifest from_array = parse_manifest(arrays);
  EXPECT_TRUE(from_array.parents.empty());
  from_array.parents = sample().parents;
  EXPECT_EQ(from_array, sample());

  // Members of a nested object may come in any order.
  const std::string reordered = replaced(
      replaced(canon, "{\"kind\":\"coder\",\"version\":\"0.1.0\",", "{\"version\":\"0.1.0\","),
      "\"fingerprint\":\"f\\\"p\"}", "\"fingerprint\":\"f\\\"p\",\"kind\":\"coder\"}");
  EXPECT_EQ(parse_manifest(reordered), sample());

  // The reader does not require version 1. A time with an offset is converted to UTC with no
  // fraction, so 04:04:05+01:00 reads back as 03:04:05Z.
  Manifest odd =
      parse_manifest(replaced(replaced(canon, "\"schema_version\":1", "\"schema_version\":2"),
                              "\"created_at\":\"2025-01-02T03:04:05.123456Z\"",
                              "\"created_at\":\"2025-01-02T04:04:05+01:00\""));
  EXPECT_EQ(odd.schema_version, 2u);
  EXPECT_EQ(format_rfc3339(odd.created_at), "2025-01-02T03:04:05Z");
  // Digest texts are read as they are, with no format check.
  EXPECT_EQ(parse_manifest(replaced(canon, "\"d1\"", "\"x\"")).model.base.str(), "x");
}

// The array forms are checked on length at their closing bracket, which is why the eight-element
// case fails at its last byte. The duplicate field is reported at the end of the repeated key, and
// missing fields at the end of the document.
TEST(Manifest, ReaderMessages) {
  const std::string canon = kCanonical;
  const std::string arrays8 =
      "[1,\"m\",[\"k\",\"v\",\"f\"],[\"d1\",\"d2\"],[\"l\",\"d3\"],[\"d4\",\"d5\",\"d6\"],[\"d7\"],"
      "[\"d8\"]]";
  const std::string dup = replaced(canon, "\"model\":", "\"agent\":[\"a\",\"b\",\"c\"],\"model\":");
  const std::string no_media =
      replaced(replaced(canon, "\"media_type\":\"application/vnd.quillon.image.v1+json\",", ""),
               ",\"created_at\":\"2025-01-02T03:04:05.123456Z\"", "");
  const std::string float_version =
      replaced(canon, "\"schema_version\":1", "\"schema_version\":1.0");
  const std::string big_version =
      replaced(canon, "\"schema_version\":1", "\"schema_version\":4294967296");
  // An empty array for the one-field EffectsLayer gives a length error. Two elements give
  // "trailing characters" at the opening quote of the second one.
  const std::string short_effects = replaced(canon, "{\"ledger\":\"d7\"}", "[]");
  const std::string long_effects = replaced(canon, "{\"ledger\":\"d7\"}", "[\"a\",\"b\"]");
  const std::string agent_text = replaced(
      canon, "{\"kind\":\"coder\",\"version\":\"0.1.0\",\"fingerprint\":\"f\\\"p\"}", "\"x\"");
  const std::string digest_number = replaced(canon, "\"d4\"", "4");
  // Without the Z, the time parse runs out at the closing quote.
  const std::string bad_time = replaced(canon, "05.123456Z", "05.123456");
  const std::string time_number = replaced(canon, "\"2025-01-02T03:04:05.123456Z\"", "7");
  const std::string parents_map = replaced(canon, "[\"p1\",\"p2\"]", "{}");
  const std::string trailing = canon + " x";

  // The last case shows an inner struct checked first: {"model":{"base":"b"}} fails for diff at
  // column 21, the inner closing brace, before any outer field is checked.
  const struct {
    std::string doc;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct Manifest with 10 elements at line 1 column 2"},
      {arrays8, "invalid length 8, expected struct Manifest with 10 elements at line 1 column " +
                    std::to_string(arrays8.size())},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {dup, "duplicate field `agent`" + at(dup, "},\"agent\"")},
      {no_media, "missing field `media_type` at line 1 column " + std::to_string(no_media.size())},
      {float_version,
       "invalid type: floating point `1.0`, expected u32" + at(float_version, "1.0")},
      {big_version,
       "invalid value: integer `4294967296`, expected u32" + at(big_version, "4294967296")},
      {short_effects, "invalid length 0, expected struct EffectsLayer with 1 element" +
                          at(short_effects, "\"effects\":[]")},
      {long_effects, "trailing characters" + at(long_effects, "[\"a\",\"")},
      {agent_text,
       "invalid type: string \"x\", expected struct AgentInfo" + at(agent_text, "\"agent\":\"x\"")},
      {digest_number,
       "invalid type: integer `4`, expected a string" + at(digest_number, "\"fs\":4")},
      {bad_time, "premature end of input" + at(bad_time, "05.123456\"")},
      {time_number,
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string" +
           at(time_number, "\"created_at\":7")},
      {parents_map, "invalid type: map, expected a sequence" + at(parents_map, "\"parents\":")},
      {trailing, "trailing characters at line 1 column " + std::to_string(trailing.size())},
      {"{\"model\":{\"base\":\"b\"}}", "missing field `diff` at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.doc), c.error) << c.doc;
}

// Syntax errors in declared members and in skipped ones alike.
TEST(Manifest, SyntaxMessages) {
  // Columns count bytes consumed. In {"x":tru} the ident error comes at 9, after the closing brace
  // was read in place of a fourth letter, and in {1:1} the error comes at 2.
  const struct {
    const char* doc;
    const char* error;
  } cases[] = {
      {"{\"schema_version\":1", "EOF while parsing an object at line 1 column 19"},
      {"{\"x\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"parents\":[", "EOF while parsing a list at line 1 column 12"},
      {"{\"media_type\":\"ab", "EOF while parsing a string at line 1 column 17"},
      {"{\"schema_version\" 1}", "expected `:` at line 1 column 19"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"schema_version\":1 \"x\":1}", "expected `,` or `}` at line 1 column 21"},
      {"{\"x\":{\"a\":1 \"b\"}}", "expected `,` or `}` at line 1 column 13"},
      {"{\"x\":?}", "expected value at line 1 column 6"},
      {"{\"x\":tru}", "expected ident at line 1 column 9"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"x\":1,}", "trailing comma at line 1 column 8"},
      {"{\"media_type\":\"\\q\"}", "invalid escape at line 1 column 17"},
      {"{\"x\":\"\\u12\"}", "invalid escape at line 1 column 12"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":-}", "invalid number at line 1 column 7"},
      {"{\"schema_version\":1e999}", "number out of range at line 1 column 23"},
      {"{\"media_type\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
      {"{\"media_type\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"media_type\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 22"},
      {"{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.doc), c.error) << c.doc;
}

// Writing a manifest read from canonical bytes gives the same bytes.
TEST(Manifest, RoundTripsByteForByte) {
  // Besides sample(), the extremes are a default manifest with parents cleared, control and
  // non-ASCII bytes in a text, a created_at of -62167219200 s with a 1 ns fraction, the largest
  // u32 version, and 52 parents.
  Manifest empty;
  empty.parents.clear();
  Manifest odd = sample();
  odd.agent.kind = "\x01\t\xc3\xa9\\/";
  odd.created_at = {-62167219200, 1};
  odd.schema_version = 4294967295u;
  Manifest many = sample();
  for (int i = 0; i < 50; ++i) many.parents.push_back(Digest::of(std::to_string(i)));
  for (const Manifest& m : {sample(), empty, odd, many}) {
    const std::string bytes = manifest_to_json(m);
    const Manifest back = parse_manifest(bytes);
    EXPECT_EQ(back, m);
    EXPECT_EQ(manifest_to_json(back), bytes);
  }
}

// The 0.5 s fraction comes out as .500, and keys at every level sort by bytes rather than by
// declared order.
TEST(Manifest, GenericValueSortsKeys) {
  Manifest m = sample();
  m.created_at = {1735787045, 500'000'000};
  EXPECT_EQ(json::to_json(manifest_to_value(m)),
            "{\"agent\":{\"fingerprint\":\"f\\\"p\",\"kind\":\"coder\",\"version\":\"0.1.0\"},"
            "\"cache\":{\"layout\":\"paged\",\"manifest\":\"d3\"},"
            "\"created_at\":\"2025-01-02T03:04:05.500Z\",\"effects\":{\"ledger\":\"d7\"},"
            "\"media_type\":\"application/vnd.quillon.image.v1+json\","
            "\"model\":{\"base\":\"d1\",\"diff\":\"d2\"},\"parents\":[\"p1\",\"p2\"],"
            "\"schema_version\":1,\"trace\":{\"messages\":\"d8\"},"
            "\"world\":{\"env\":\"d5\",\"fs\":\"d4\",\"procs\":\"d6\"}}");
}

// Each test gets a fresh store in its own temporary directory. copy_of gives the path of a
// manifest's uncompressed copy, and images lists every name under that directory.
class ManifestStore : public ::testing::Test {
 protected:
  void SetUp() override { store_ = QnStore::open(dir_ / "store"); }

  fs::path copy_of(const Digest& cid) {
    return dir_ / "store/images" / (std::string(cid.hex()) + ".json");
  }
  std::vector<std::string> images() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "store/images")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  test::TempDir tmp_;
  // This is initialised from tmp_, which must stay declared first because members initialise in
  // declaration order.
  fs::path dir_ = tmp_.path();
  std::shared_ptr<QnStore> store_;
};

// The CID is the digest of the canonical bytes, the copy holds exactly those bytes, and it is the
// only file in images.
TEST_F(ManifestStore, PutWritesBlobAndUncompressedCopy) {
  const Manifest m = sample();
  const Digest cid = put_manifest(*store_, m);
  EXPECT_EQ(cid, Digest::of(kCanonical));
  EXPECT_EQ(test::read_text(copy_of(cid)), kCanonical);
  EXPECT_EQ(Digest::of(test::read_text(copy_of(cid))).hex(), cid.hex());
  EXPECT_EQ(images(), std::vector<std::string>{std::string(cid.hex()) + ".json"});
  EXPECT_EQ(read_manifest(*store_, cid), m);
}

// An existing copy is left alone by a second put, even one with wrong contents, as the unchanged
// mtime and text show. Once it is removed, the next put writes it again.
TEST_F(ManifestStore, SecondPutLeavesExistingCopyAlone) {
  const Digest cid = put_manifest(*store_, sample());
  write_file(copy_of(cid), "whatever", Sync::no);
  struct stat before {};
  ASSERT_EQ(::stat(copy_of(cid).c_str(), &before), 0);
  EXPECT_EQ(put_manifest(*store_, sample()), cid);
  struct stat after {};
  ASSERT_EQ(::stat(copy_of(cid).c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(test::read_text(copy_of(cid)), "whatever");

  fs::remove(copy_of(cid));
  put_manifest(*store_, sample());
  EXPECT_EQ(test::read_text(copy_of(cid)), kCanonical);
}

// With images gone, the put fails with an Io error. The blob was already stored, though, so
// reading by the canonical digest still works.
TEST_F(ManifestStore, MissingImagesDirectoryFailsAfterTheBlobIsStored) {
  fs::remove_all(dir_ / "store/images");
  try {
    put_manifest(*store_, sample());
    FAIL() << "expected an io error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreErrorKind::Io);
    EXPECT_STREQ(e.what(), "io: No such file or directory (os error 2)");
  }
  EXPECT_EQ(read_manifest(*store_, Digest::of(kCanonical)), sample());
}

TEST_F(ManifestStore, ReadFailures) {
  // NotImplemented only marks the no-error outcome here.
  const auto error_of = [&](const Digest& cid) -> std::pair<StoreErrorKind, std::string> {
    try {
      read_manifest(*store_, cid);
    } catch (const StoreError& e) {
      return {e.kind(), e.what()};
    }
    return {StoreErrorKind::NotImplemented, "no error"};
  };
  EXPECT_EQ(error_of(Digest::of("absent")).first, StoreErrorKind::Io);

  // The blob is valid JSON without manifest fields. The missing field is reported at column 34,
  // the full length of that document.
  const Digest not_manifest = store_->cas->put("{\"kind\":\"fs.tree.v1\",\"entries\":[]}");
  EXPECT_EQ(
      error_of(not_manifest),
      std::make_pair(StoreErrorKind::Manifest,
                     std::string("manifest: missing field `schema_version` at line 1 column 34")));
  const Digest empty = store_->cas->put("");
  EXPECT_EQ(error_of(empty).second, "manifest: EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace qn
