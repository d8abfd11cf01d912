/*
 * Formats single JSON values into a caller's string and implements the Writer members that are not
 * inline. append_value recurses through arrays and objects and hands scalars to the append_
 * helpers. Strings are escaped through a 256-entry table built at compile time. Floats go through
 * append_float, which picks plain or exponent notation from the shortest digits.
 */
#include "core/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/shortest_digits.h"

namespace qn::json {
namespace {

// What each byte becomes inside a string: 0 copies it, 'u' writes \u00XX, anything else is the
// letter after the backslash.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

// Lays out the shortest round-trip digits of a finite, non-zero value by the canonical rules:
// plain notation for decimal exponents lo..hi, exponent notation ("1.5e-7", "1e+13") otherwise.
template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
  if (std::isnan(v) || std::isinf(v)) {
    out.append("null");
    return;
  }
  // Zero is handled apart, since the shortest-digit path takes only non-zero values; the sign bit
  // keeps -0.0 distinct.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  const ShortestDigits d = shortest_digits(v);
  if (d.exponent >= lo && d.exponent <= hi) {
    append_positional(out, d);
    // An integral value gets ".0": 15 has digits "15", count 2, exponent 1, so 1 >= 1 gives
    // "15.0", while 1.5 (exponent 0) does not.
    if (d.exponent >= d.count - 1) out.append(".0");
    return;
  }
  // Exponent form: digits "15" with exponent -7 give 1.5e-7, and a single digit 1 with exponent 13
  // gives 1e+13.
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  append_u64(out, static_cast<uint64_t>(d.exponent < 0 ? -d.exponent : d.exponent));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const char e = kEscapes[static_cast<unsigned char>(text[i])];
    if (e == 0) continue;
    // Copies the unescaped stretch before this byte in one append rather than byte by byte.
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(text[i]);
      const char u[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, sizeof u);
    } else {
      out.push_back(e);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_u64(std::string& out, uint64_t n) {
  // Twenty digits, plus a sign for i64, fit in 24 bytes, so to_chars cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, int64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_f64(std::string& out, double d) { append_float(out, d, -5, 15); }

void append_f32(std::string& out, float f) { append_float(out, f, -6, 12); }

void append_timestamp(std::string& out, Timestamp t) {
  out.push_back('"');
  append_rfc3339(out, t);
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      out.append("null");
      return;
    case Value::Kind::boolean:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::u64:
      append_u64(out, v.as_u64());
      return;
    case Value::Kind::i64:
      append_i64(out, v.as_i64());
      return;
    case Value::Kind::f64:
      append_f64(out, v.as_f64());
      return;
    case Value::Kind::string:
      append_string(out, v.as_string());
      return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_json(const Value& v) {
  std::string out;
  out.reserve(128);
  append_value(out, v);
  return out;
}

Writer& Writer::key(std::string_view name) {
  // The comma separates this member from a previous complete value; clearing the flag keeps the
  // value that follows from getting one too.
  if (comma_due_) out_.push_back(',');
  append_string(out_, name);
  out_.push_back(':');
  comma_due_ = false;
  return *this;
}

Writer& Writer::f32_array(std::span<const float> values) {
  // The elements place their own commas by index rather than through scalar; close then leaves a
  // comma due.
  open('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out_.push_back(',');
    append_f32(out_, values[i]);
  }
  return close(']');
}

}  // namespace qn::json
