/*
 * Tests the JSON Reader against exact error texts and positions, a generic Value tree, records,
 * closed name sets, internally tagged unions, maps, and round trips through Writer. Each record
 * reader declares its fields once in a static record(...) and hands read_record a callback. The
 * callback gets a field's declared index and reads that field's value through the same Reader.
 * Records may come as objects with keys in any order or as positional arrays. error_of runs a
 * reader over a document, requires the resulting error to carry a position, and returns the full
 * message for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace qn::json {
namespace {

// ---- Small record types exercising every record feature -----------------------------------

struct Entry {
  std::string path;
  uint32_t mode = 0;
  uint64_t size = 0;
  // Declared with defaulted, so the field may be absent, null, or left off the end of the array
  // form; each of these leaves it empty.
  std::optional<std::string> blob;
  std::optional<std::string> link;
};

Entry read_entry(Reader& r) {
  // Three required fields followed by two defaulted ones. In array form the three required values
  // must be present, and defaulted ones can only be dropped from the end.
  static constexpr auto kEntry = record("Entry", field("path"), field("mode"), field("size"),
                                        defaulted("blob"), defaulted("link"));
  Entry e;
  // The index is the field's place in kEntry, so case 0 is path and case 4 is link.
  r.read_record(kEntry, [&](std::size_t i) {
    switch (i) {
      case 0:
        r.read_string(e.path);
        break;
      case 1:
        e.mode = r.read_u32();
        break;
      case 2:
        e.size = r.read_u64();
        break;
      case 3:
        e.blob = r.read_optional_string();
        break;
      case 4:
        e.link = r.read_optional_string();
        break;
    }
  });
  return e;
}

struct Holder {
  Entry entry;
  std::vector<std::string> tags;  // defaults to empty
};

Holder read_holder(Reader& r) {
  static constexpr auto kHolder = record("Holder", field("entry"), defaulted("tags"));
  Holder h;
  r.read_record(kHolder, [&](std::size_t i) {
    if (i == 0) h.entry = read_entry(r);
    // Each element callback reads one string, and a non-string element is reported at that
    // element.
    if (i == 1) r.read_seq([&] { h.tags.push_back(r.read_string()); });
  });
  return h;
}

// Writes the fields in declaration order and leaves absent optionals out; this is the canonical
// form the round-trip test compares against.
std::string write_entry(const Entry& e) {
  std::string out;
  Writer w(out);
  w.begin_object().key("path").string(e.path).key("mode").u64(e.mode).key("size").u64(e.size);
  if (e.blob) w.key("blob").string(*e.blob);
  if (e.link) w.key("link").string(*e.link);
  w.end_object();
  return out;
}

// An internally tagged union in the shape of a model delta.
struct Adapter {
  uint32_t layer = 0;
  std::vector<float> a;
};
// kind is the index of the tag name in kKinds, and only the member for that kind is filled.
struct Diff {
  std::size_t kind = 0;
  std::vector<Adapter> adapters;                     // kind 0
  std::map<std::string, std::vector<float>> params;  // kind 1
};
struct Envelope {
  std::string layout;
  Diff diff;
};

Adapter read_adapter(Reader& r) {
  static constexpr auto kAdapter = record("Adapter", field("layer"), field("a"));
  Adapter a;
  r.read_record(kAdapter, [&](std::size_t i) {
    if (i == 0) a.layer = r.read_u32();
    // Reads numbers into floats. A value beyond float range becomes infinity rather than an error,
    // as the 1e39 case shows.
    if (i == 1) r.read_f32_seq(a.a);
  });
  return a;
}

Diff read_diff(Reader& r) {
  static constexpr auto kKinds = names("lora", "full");
  static constexpr auto kLora = record("LoraDelta", field("adapters"));
  static constexpr auto kFull = record("FullDelta", field("params"));
  Diff d;
  // The tag is found under the key kind. The callback gets the index of the tag name and reads the
  // payload through c.
  r.read_tagged("kind", kKinds, "internally tagged enum Diff", [&](std::size_t kind, Reader& c) {
    d.kind = kind;
    if (kind == 0) {
      c.read_record(
          kLora, [&](std::size_t) { c.read_seq([&] { d.adapters.push_back(read_adapter(c)); }); });
    } else {
      c.read_record(kFull, [&](std::size_t) {
        // The vector is reset to empty before each read, so a repeated key replaces the earlier
        // values instead of adding to them, and the last occurrence wins.
        c.read_map([&](std::string key) { c.read_f32_seq(d.params[key] = {}); });
      });
    }
  });
  return d;
}

Envelope read_envelope(Reader& r) {
  static constexpr auto kEnvelope = record("Envelope", field("layout"), field("diff"));
  Envelope e;
  r.read_record(kEnvelope, [&](std::size_t i) {
    if (i == 0) r.read_string(e.layout);
    if (i == 1) e.diff = read_diff(r);
  });
  return e;
}

// Returns the message of the first Error and fails the test if that error has no position. Returns
// "no error" on success, so a missing error shows up as a mismatch.
std::string error_of(auto read, std::string_view doc) {
  try {
    read_document(doc, read);
  } catch (const Error& e) {
    EXPECT_TRUE(e.positioned()) << doc;
    return e.what();
  }
  return "no error";
}

// Builds the whole value tree, so every syntax error in the document is reached.
Value read_generic(Reader& r) { return r.read_value(); }

struct Case {
  const char* doc;
  const char* error;
};

// ---- Syntax -------------------------------------------------------------------------------

TEST(JsonReader, SyntaxMessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"1.8e308", "number out of range at line 1 column 7"},
      {"-17976931348623159e292", "number out of range at line 1 column 22"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\n  1,\n  ?]", "expected value at line 3 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_generic, c.doc), c.error) << c.doc;
}

TEST(JsonReader, GenericValues) {
  // The surrogate-pair escape decodes to one four-byte UTF-8 sequence after the two-byte é.
  const Value v =
      parse_value(" {\"b\":[1,-2,2.5,\"\\u00e9\\ud83d\\ude00\"],\"a\":null,\"c\":true} ");
  EXPECT_EQ(v.find("b")->as_array()[1].as_i64(), -2);
  EXPECT_EQ(v.find("b")->as_array()[3].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v.find("a")->is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  // Integers keep their exact values at both ends of the 64-bit ranges.
  EXPECT_EQ(parse_value("18446744073709551615").as_u64(), UINT64_MAX);
  EXPECT_EQ(parse_value("-9223372036854775808").as_i64(), INT64_MIN);
  // Negative zero is read as a double, which is also why a size of -0 is later rejected as a
  // floating point value.
  EXPECT_EQ(parse_value("-0").kind(), Value::Kind::f64);
}

// ---- Records ------------------------------------------------------------------------------

TEST(JsonReader, RecordForms) {
  // Object form with keys out of order. The unknown key extra and its nested content are skipped,
  // and a null defaulted field reads as absent.
  const Entry a = read_document(
      "{\"size\":3,\"extra\":{\"x\":[1,{\"y\":null}]},\"mode\":420,\"path\":\"p\",\"blob\":null}",
      read_entry);
  EXPECT_EQ(a.path, "p");
  EXPECT_EQ(a.mode, 420u);
  EXPECT_EQ(a.size, 3u);
  EXPECT_FALSE(a.blob);

  // Array form is positional, and the trailing link may be left off.
  const Entry b = read_document("[\"p\",1,2,\"b\"]", read_entry);
  EXPECT_EQ(b.blob, "b");
  EXPECT_FALSE(b.link);
  const Entry c = read_document("[\"p\",1,2,null,\"l\"]", read_entry);
  EXPECT_FALSE(c.blob);
  EXPECT_EQ(c.link, "l");

  // The nested record takes the array form inside the object form, and omitted tags stay empty.
  const Holder h = read_document("{\"entry\":[\"p\",1,2]}", read_holder);
  EXPECT_TRUE(h.tags.empty());
  EXPECT_EQ(read_document("[[\"p\",1,2],[\"t\"]]", read_holder).tags,
            std::vector<std::string>{"t"});
}

TEST(JsonReader, RecordMessagesAndPositions) {
  // Missing fields are reported at the closing brace, first in declaration order: {"size":1} ends
  // at column 10 and names path. Type errors point at the value's last character, so null gives
  // column 4. 1.0 and 1e0 both print as 1.0, so an integral float literal is still no u32. Inside
  // a skipped value, a stray comma is reported as "expected value" or "key must be a string"
  // rather than "trailing comma".
  const Case cases[] = {
      {"{\"path\":\"a\",\"path\":\"b\"}", "duplicate field `path` at line 1 column 18"},
      {"{\"path\":\"a\" , \"path\" : \"b\"}", "duplicate field `path` at line 1 column 21"},
      {"{\"size\":1}", "missing field `path` at line 1 column 10"},
      {"{\"path\":\"a\"}", "missing field `mode` at line 1 column 12"},
      {"{\"path\":\"a\",\"mode\":1}", "missing field `size` at line 1 column 21"},
      {"[]", "invalid length 0, expected struct Entry with 5 elements at line 1 column 2"},
      {"[\"p\",1]", "invalid length 2, expected struct Entry with 5 elements at line 1 column 7"},
      {"[\"p\",1,2,null,null,3]", "trailing characters at line 1 column 20"},
      {"[\"p\",1,2,null,null,]", "trailing comma at line 1 column 20"},
      {"5", "invalid type: integer `5`, expected struct Entry at line 1 column 1"},
      {"\"s\\n\"", "invalid type: string \"s\\n\", expected struct Entry at line 1 column 5"},
      {"null", "invalid type: null, expected struct Entry at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Entry at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected struct Entry at line 1 column 4"},
      {"{\"path\":1}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"path\":[]}", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"path\":{}}", "invalid type: map, expected a string at line 1 column 8"},
      {"{\"mode\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 11"},
      {"{\"mode\":1e0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 11"},
      {"{\"mode\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {"{\"mode\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {"{\"size\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {"{\"size\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 28"},
      {"{\"blob\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"entry\":{\"path\":\"p\"}}", "missing field `mode` at line 1 column 21"},
      {"{\"entry\":[\"p\",1,2],\"tags\":{}}",
       "invalid type: map, expected a sequence at line 1 column 26"},
      {"{\"entry\":[\"p\",1,2],\"tags\":[1]}",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {"{\"entry\":[\"p\",1,2]} {", "trailing characters at line 1 column 21"},
      {"{\"x\":[1,]}", "expected value at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
  };
  for (const Case& c : cases) {
    // Documents that mention entry are read as Holder, and all others as Entry.
    const bool holder = std::string_view(c.doc).find("entry") != std::string_view::npos;
    EXPECT_EQ(holder ? error_of(read_holder, c.doc) : error_of(read_entry, c.doc), c.error)
        << c.doc;
  }
}

TEST(JsonReader, UnsignedFieldsAcceptOnlyIntegerLiterals) {
  // Whitespace around the literal is allowed, and both maxima are read exactly.
  auto u32 = [](Reader& r) { return r.read_u32(); };
  EXPECT_EQ(read_document("1", u32), 1u);
  EXPECT_EQ(read_document(" 4294967295 ", u32), 4294967295u);
  EXPECT_EQ(read_document("18446744073709551615", [](Reader& r) { return r.read_u64(); }),
            UINT64_MAX);
}

TEST(JsonReader, SingleFieldRecordLengthWording) {
  static constexpr auto kOne = record("One", field("x"));
  // skip_value consumes the field without building it.
  auto read_one = [](Reader& r) { r.read_record(kOne, [&](std::size_t) { r.skip_value(); }); };
  // With one field the message says element rather than elements.
  EXPECT_EQ(error_of(read_one, "[]"),
            "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonReader, SkippedValuesAreNotBuiltAndHaveNoDepthLimit) {
  std::string deep = "{\"path\":\"p\",\"mode\":1,\"size\":2,\"junk\":";
  // The junk value is a thousand levels deep and is then repeated holding a lone surrogate. The
  // read still succeeds because skipped keys are exempt from the depth limit, the escape check and
  // the duplicate check.
  deep += std::string(1000, '[') + std::string(1000, ']') + ",\"junk\":\"\\uDC00\"}";
  EXPECT_EQ(read_document(deep, read_entry).path, "p");
}

TEST(JsonReader, RecursionLimit) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 127 levels pass, and the 128th opening bracket fails at column 128. Each {"a": is five
  // characters, so the 128th object opens at 127 × 5 + 1 = 636.
  EXPECT_NO_THROW(parse_value(nested(127)));
  EXPECT_EQ(error_of(read_generic, nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(read_generic, objects), "recursion limit exceeded at line 1 column 636");
}

// ---- Closed sets of names -----------------------------------------------------------------

TEST(JsonReader, VariantForms) {
  static constexpr auto kKinds = names("file", "dir", "symlink");
  // Returns the index of the matched name in kKinds, so dir gives 1.
  auto kind = [](Reader& r) { return r.read_variant(kKinds); };
  EXPECT_EQ(read_document("\"dir\"", kind), 1u);
  // The object form holds exactly one key, and that key's value must be null.
  EXPECT_EQ(read_document(" { \"symlink\" : null } ", kind), 2u);
  const Case cases[] = {
      {"\"File\"",
       "unknown variant `File`, expected one of `file`, `dir`, `symlink` at line 1 column 6"},
      {"{\"x\":null}",
       "unknown variant `x`, expected one of `file`, `dir`, `symlink` at line 1 column 4"},
      {"{\"file\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{\"file\":null,\"dir\":null}", "expected value at line 1 column 12"},
      {"{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"{}", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(kind, c.doc), c.error) << c.doc;

  // The expected list is worded by count: one name alone, two joined by or, three or more after
  // "one of".
  auto one = [](Reader& r) { return r.read_variant(names("a")); };
  auto two = [](Reader& r) { return r.read_variant(names("a", "b")); };
  EXPECT_EQ(error_of(one, "\"z\""), "unknown variant `z`, expected `a` at line 1 column 3");
  EXPECT_EQ(error_of(two, "\"z\""), "unknown variant `z`, expected `a` or `b` at line 1 column 3");
}

// ---- Internally tagged unions -------------------------------------------------------------

TEST(JsonReader, TaggedUnionForms) {
  // The tag may follow the payload fields, and unknown keys such as note are ignored. 1e39 is
  // beyond float range, so it reads as infinity.
  const Envelope a = read_document(
      "{\"diff\":{\"adapters\":[{\"a\":[1,-2,1e39],\"layer\":3}],\"note\":[{}],\"kind\":\"lora\"},"
      "\"layout\":\"v1\"}",
      read_envelope);
  EXPECT_EQ(a.layout, "v1");
  EXPECT_EQ(a.diff.kind, 0u);
  ASSERT_EQ(a.diff.adapters.size(), 1u);
  EXPECT_EQ(a.diff.adapters[0].layer, 3u);
  EXPECT_EQ(a.diff.adapters[0].a[1], -2.0f);
  EXPECT_TRUE(std::isinf(a.diff.adapters[0].a[2]));

  // In array form the tag comes first and the payload record is the next element. The repeated key
  // w keeps its last value.
  const Envelope b = read_document("[\"v1\",[\"full\",{\"w\":[1],\"w\":[2]}]]", read_envelope);
  EXPECT_EQ(b.diff.kind, 1u);
  EXPECT_EQ(b.diff.params.at("w"), std::vector<float>{2.0f});

  // The payload record may itself be an array, here holding one adapter with layer 4.
  const Envelope c = read_document("[\"v1\",[\"lora\",[[4,[]]]]]", read_envelope);
  EXPECT_EQ(c.diff.adapters.at(0).layer, 4u);
}

TEST(JsonReader, TaggedUnionMessages) {
  // A missing tag is reported at the end of the union value: column 36 is the closing brace of
  // diff, and column 23 the closing bracket of [].
  const Case cases[] = {
      {"{\"layout\":\"v\",\"diff\":{\"adapters\":[]}}", "missing field `kind` at line 1 column 36"},
      {"{\"layout\":\"v\",\"diff\":[]}", "missing field `kind` at line 1 column 23"},
      {"{\"layout\":\"v\",\"diff\":{\"kind\":\"lora\",\"kind\":\"lora\"}}",
       "duplicate field `kind` at line 1 column 42"},
      {"{\"layout\":\"v\",\"diff\":{\"kind\":\"LoRA\"}}",
       "unknown variant `LoRA`, expected `lora` or `full` at line 1 column 35"},
      {"{\"layout\":\"v\",\"diff\":{\"kind\":0}}",
       "invalid type: integer `0`, expected variant identifier at line 1 column 30"},
      {"{\"layout\":\"v\",\"diff\":5}",
       "invalid type: integer `5`, expected internally tagged enum Diff at line 1 column 22"},
      // Payload errors come after the whole union has been read, at the enclosing record's end.
      {"{\"layout\":\"v\",\"diff\":{\"kind\":\"lora\",\"adapters\":5}}",
       "invalid type: integer `5`, expected a sequence at line 1 column 50"},
      {"{\"diff\":{\"kind\":\"lora\",\"adapters\":[{\"layer\":-1,\"a\":[]}]} , \"layout\":\"v\"}",
       "invalid value: integer `-1`, expected u32 at line 1 column 57"},
      {"{\"layout\":\"v\",\"diff\":[\"lora\"]}",
       "invalid length 0, expected struct LoraDelta with 1 element at line 1 column 30"},
      {"{\"layout\":\"v\",\"diff\":[\"lora\",[],7]}",
       "invalid length 2, expected 1 element in sequence at line 1 column 35"},
      {"[\"v\",[\"lora\",[[1,[],3]]]]",
       "invalid length 3, expected 2 elements in sequence at line 1 column 25"},
      {"{\"layout\":\"v\",\"diff\":{\"kind\":\"lora\",\"adapters\":[{\"a\":[null]}]}}",
       "invalid type: null, expected f32 at line 1 column 63"},
      {"{\"layout\":\"v\",\"diff\":{\"kind\":\"full\"}}",
       "missing field `params` at line 1 column 37"},
      // Syntax errors and the tag are checked before the payload is looked at.
      {"{\"layout\":\"v\",\"diff\":{\"adapters\":5,\"x\":[1,],\"kind\":\"lora\"}}",
       "trailing comma at line 1 column 43"},
      {"{\"layout\":\"v\",\"diff\":{\"adapters\":5,\"kind\":\"nope\"}}",
       "unknown variant `nope`, expected `lora` or `full` at line 1 column 48"},
      {"{\"layout\":\"v\",\"diff\":[\"lora\",[],1e999]}",
       "number out of range at line 1 column 37"},
      // Near the largest double the checking pass must still convert to find the overflow.
      {"{\"layout\":\"v\",\"diff\":{\"adapters\":5,\"x\":1.8e308,\"kind\":\"lora\"}}",
       "number out of range at line 1 column 46"},
      {"{\"layout\":\"v\",\"diff\":{\"kind\":\"lora\",\"x\":\"\\uDC00\"}}",
       "lone leading surrogate in hex escape at line 1 column 47"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_envelope, c.doc), c.error) << c.doc;

  // The buffered payload still counts towards the nesting limit.
  std::string deep =
      "{\"layout\":\"v\",\"diff\":{\"kind\":\"lora\",\"x\":" + std::string(127, '[') +
      std::string(127, ']') + "}}";
  // The prefix before the brackets is 40 characters. The envelope and diff objects are two levels,
  // so the 126th bracket, at column 166, is level 128.
  EXPECT_EQ(error_of(read_envelope, deep), "recursion limit exceeded at line 1 column 166");
}

// ---- Maps and round trips -----------------------------------------------------------------

TEST(JsonReader, MapKeepsLastOfRepeatedKey) {
  std::map<std::string, uint64_t> m;
  read_document("{\"b\":1,\"a\":2,\"b\":3}", [&](Reader& r) {
    // Each key arrives by value and is moved into the map, so the later b overwrites 1 with 3.
    r.read_map([&](std::string key) { m[std::move(key)] = r.read_u64(); });
  });
  EXPECT_EQ(m, (std::map<std::string, uint64_t>{{"a", 2}, {"b", 3}}));
  // A sequence given where a map is expected is a type error.
  EXPECT_EQ(error_of([](Reader& r) { r.read_map([&](std::string) { r.skip_value(); }); }, "[]"),
            "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReader, RecordRoundTripsByteForByte) {
  // Each document is already canonical: an object, fields in declaration order, absent optionals
  // left out, and escapes exactly as Writer emits them.
  const char* canonical[] = {
      "{\"path\":\"a/b\",\"mode\":420,\"size\":0}",
      "{\"path\":\"\\\"q\\\"\\u001b\xc3\xa9\",\"mode\":0,\"size\":18446744073709551615,\"blob\":"
      "\"x\"}",
      "{\"path\":\"\",\"mode\":4294967295,\"size\":1,\"blob\":\"b\",\"link\":\"l\"}",
  };
  for (const char* doc : canonical) {
    EXPECT_EQ(write_entry(read_document(doc, read_entry)), doc);
  }
  // Other forms read alike but are written canonically.
  EXPECT_EQ(write_entry(read_document(" [\"a/b\" , 420 , 0 , null] ", read_entry)), canonical[0]);
}

}  // namespace
}  // namespace qn::json
