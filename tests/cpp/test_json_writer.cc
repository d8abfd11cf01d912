/*
 * Checks the JSON writer's text for floats, doubles, integers, strings and generic values, and
 * checks that parsing and then writing gives back canonical bytes or a normalised form. The
 * append_* helpers append to a caller's string. Writer produces the same output through chained
 * begin, key and end calls and places the commas itself. to_json renders a Value, and the keys of
 * each Object come out in byte order. The round-trip test joins reader and writer by feeding
 * parse_value into to_json.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace qn::json {
namespace {

// Each case gets a fresh string, because append_f32 appends and a reused string would carry text
// from earlier cases.
std::string f32_text(float f) {
  std::string s;
  append_f32(s, f);
  return s;
}

std::string f64_text(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

// The table pins where plain form gives way to exponent form: 0.000001 stays plain but 1e-7 does
// not, and 1e12 stays plain while 1e13 becomes 1e+13. Integral values keep a trailing .0. The
// float 16777217 is not representable and rounds to 16777216, and 123456789 is held as 123456792
// but prints 123456790. NaN and both infinities become null.
TEST(JsonWriter, Float32Texts) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {0.00000015f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {3e20f, "3e+20"},
      {16777217.0f, "16777216.0"},
      {123456789.0f, "123456790.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {123.456f, "123.456"},
      {-1e-7f, "-1e-7"},
  };
  // The streamed expected text names which case failed.
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

// Doubles switch at other points: 0.00001 is plain but 0.000001 is 1e-6, and 1e15 and 2^53 are
// plain while 1e16 becomes 1e+16. The largest finite value needs 17 significant digits and the
// smallest subnormal prints as 5e-324.
TEST(JsonWriter, Float64Texts) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {3e20, "3e+20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5e-300, "-1.5e-300"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, "\"\\\t\x01\x7f\xc3\xa9/");
  EXPECT_EQ(out, "\"\\\"\\\\\\t\\u0001\x7f\xc3\xa9/\"");

  // Every control byte: the five short escapes, the rest as \u00xx in lower case.
  std::string controls;
  // All 32 bytes below 0x20. Bytes 8, 9, 10, 12 and 13 use \b, \t, \n, \f and \r, and every other
  // byte uses the six-character form.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  out.clear();
  append_string(out, controls);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

// Both extremes must print in full, including the i64 minimum, whose magnitude does not fit in
// i64.
TEST(JsonWriter, Integers) {
  std::string out;
  append_u64(out, 0);
  out += ' ';
  append_u64(out, std::numeric_limits<uint64_t>::max());
  out += ' ';
  append_i64(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808");
}

// Keys order by raw bytes: "B" (0x42) comes before the lowercase keys, "a" before "ab", and "~"
// (0x7e) before the key starting with the 0xc3 lead byte.
TEST(JsonWriter, GenericObjectKeysSortedByBytes) {
  Object o;
  for (const char* k : {"b", "a", "ab", "B", "\xc3\xa9", "~"}) o[k] = Value(nullptr);
  EXPECT_EQ(to_json(Value(std::move(o))),
            "{\"B\":null,\"a\":null,\"ab\":null,\"b\":null,\"~\":null,\"\xc3\xa9\":null}");
}

TEST(JsonWriter, GenericValueKinds) {
  Object inner;
  inner["k"] = Value(Array{});
  inner["e"] = Value(Object{});
  const Value v(Array{Value(), Value(true), Value(false), Value(7), Value(-7), Value(2.0),
                      Value("s"), Value(std::move(inner))});
  EXPECT_EQ(to_json(v), "[null,true,false,7,-7,2.0,\"s\",{\"e\":{},\"k\":[]}]");
  // A non-negative signed value is stored with the u64 kind.
  EXPECT_EQ(Value(int64_t{5}).kind(), Value::Kind::u64);
}

// Writer adds every comma and colon itself, and each call returns the writer so calls chain.
// Timestamp{0, 1'000'000} prints its 1 ms nanosecond field as .001Z, and f64(1e16) takes exponent
// form as in the table above.
TEST(JsonWriter, WriterPlacesCommas) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a").u64(1);
  w.key("b").begin_array().string("x").begin_object().end_object().null().end_array();
  w.key("c").begin_object().key("d").boolean(true).end_object();
  w.key("e").f32_array(std::vector<float>{0.5f, 0.0f});
  w.key("f").timestamp(Timestamp{0, 1'000'000});
  w.key("g").begin_array().u64(1).end_array().key("h").i64(-1).key("i").f64(1e16);
  w.end_object();
  EXPECT_EQ(out,
            "{\"a\":1,\"b\":[\"x\",{},null],\"c\":{\"d\":true},\"e\":[0.5,0.0],"
            "\"f\":\"1970-01-01T00:00:00.001Z\",\"g\":[1],\"h\":-1,\"i\":1e+16}");
}

// Generic documents already in canonical form come back byte for byte; others are normalised.
TEST(JsonWriter, GenericRoundTrip) {
  // The list covers both integer extremes, -0.0, 1e+16 and 5e-324, escapes that must stay escaped,
  // and a four-byte UTF-8 character that stays raw.
  const char* canonical[] = {
      "null",
      "[]",
      "{}",
      "0",
      "-9223372036854775808",
      "18446744073709551615",
      "0.5",
      "-0.0",
      "1e+16",
      "5e-324",
      "\"\\u001f\\\"\\\\\"",
      "{\"a\":[1,{\"b\":null}],\"c\":\"\xf0\x9f\x98\x80\"}",
  };
  for (const char* doc : canonical) EXPECT_EQ(to_json(parse_value(doc)), doc);

  const struct {
    const char* in;
    const char* out;
  } normalised[] = {
      {" { \"b\" : 1 , \"a\" : 2 } ", "{\"a\":2,\"b\":1}"},
      {"1e2", "100.0"},
      {"-0", "-0.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"\"\\u00e9\\/\\b\"", "\"\xc3\xa9/\\b\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"1e-400", "0.0"},
  };
  for (const auto& c : normalised) EXPECT_EQ(to_json(parse_value(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace qn::json
