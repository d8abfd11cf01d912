// Numbers, strings, literals and the scalar field readers.
#include <algorithm>
#include <charconv>
#include <limits>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/text.h"

namespace qn::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the run of digits starting at `i`; a local index keeps the loop in registers.
std::size_t digits_end(std::string_view in, std::size_t i) {
  while (i < in.size() && is_digit(in[i])) ++i;
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars reports overflow and underflow alike; tell them apart by the decimal exponent of
// the first significant digit.
bool overflows(std::string_view text) {
  // Worked: for 1e400 the first non-zero digit has index 0 with one integer digit, so 1 - 0 - 1 +
  // 400 = 400 > 0 is an overflow; for 0.001e-400 lead is 3, giving 1 - 3 - 1 - 400 < 0, an
  // underflow.
  std::size_t i = text[0] == '-' ? 1 : 0;
  int64_t int_digits = 0;
  int64_t index = 0;
  int64_t lead = -1;  // index of the first non-zero digit
  bool after_point = false;
  for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    if (lead < 0 && text[i] != '0') lead = index;
    ++index;
    if (!after_point) ++int_digits;
  }
  // With only zero digits the value is zero, so an out-of-range report cannot be an overflow.
  if (lead < 0) return false;
  int64_t exp = 0;
  if (i < text.size()) {  // at 'e' or 'E'
    ++i;
    const bool neg = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
      // The exponent is capped at 2^40 so that a long run of exponent digits cannot overflow the
      // 64-bit sum.
      exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    if (neg) exp = -exp;
  }
  return int_digits - lead - 1 + exp > 0;
}

// Whether converting a literal with `int_digits` digits before its point and the given exponent
// (sign and digits, or empty) may overflow. It is below 10^(int_digits + exponent), and nothing
// below 10^308 exceeds the largest double (about 1.8e308).
bool may_overflow(std::size_t int_digits, std::string_view exponent) {
  int64_t exp = 0;
  for (const char c : exponent) {
    if (is_digit(c)) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
  }
  if (!exponent.empty() && exponent[0] == '-') exp = -exp;
  // Worked: 0.5e300 gives 1 + 300 = 301 and is skipped; 12e307 gives 2 + 307 = 309, so it is
  // converted and checked.
  return static_cast<int64_t>(int_digits) + exp > 308;
}

}  // namespace

// At a '-' or a digit. Integers without fraction or exponent that fit stay integers; the others
// become 64-bit floats.
Reader::Number Reader::parse_number(NumberUse use) {
  const std::size_t start = pos_;
  const bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == in_.size()) fail_here("EOF while parsing a value");
  const char first = in_[pos_++];
  // A leading zero may not be followed by another digit, so 01 fails at the 1.
  if (first == '0') {
    if (pos_ < in_.size() && is_digit(in_[pos_])) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    pos_ = digits_end(in_, pos_);
  } else {
    fail_here("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    const std::size_t digits = pos_ + 1;
    pos_ = digits_end(in_, digits);
    // A point needs at least one digit after it: "1." at the end of the input is EOF, and "1.x" is
    // an invalid number.
    if (pos_ == digits)
      fail_peek(pos_ < in_.size() ? "invalid number" : "EOF while parsing a value");
    is_float = true;
  }
  // Without an exponent this range is empty, which may_overflow reads as exponent 0.
  std::size_t exponent = pos_;  // the exponent's sign and digits are in_[exponent, pos_)
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    exponent = ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ == in_.size()) fail_here("EOF while parsing a value");
    if (!is_digit(in_[pos_++])) fail_here("invalid number");
    pos_ = digits_end(in_, pos_);
    is_float = true;
  }
  // A checking pass converts only literals that may overflow, since only those can fail in
  // conversion; for the rest it returns a default Number without converting.
  if (use == NumberUse::check) {
    // The minus sign is not counted, so -123.4 gives 3 integer digits.
    const std::size_t int_digits = int_end - start - (negative ? 1 : 0);
    if (!may_overflow(int_digits, in_.substr(exponent, pos_ - exponent))) return {};
  }
  const std::string_view text = in_.substr(start, pos_ - start);
  if (!is_float) {
    uint64_t magnitude = 0;
    const char* digits = in_.data() + (negative ? start + 1 : start);
    // This parses only the digits, from after any minus to the end of the integer part; a literal
    // too large for u64 fails here and falls through to the double conversion.
    const auto res = std::from_chars(digits, in_.data() + int_end, magnitude);
    if (res.ec == std::errc()) {
      if (!negative) return {Number::u64, magnitude};
      // Magnitude 2^63 becomes the smallest int64 through unsigned wrap-around; -0 has magnitude 0
      // and becomes the double -0.0 instead.
      if (magnitude != 0 && magnitude <= uint64_t{1} << 63) {
        return {Number::i64, 0, static_cast<int64_t>(0 - magnitude)};
      }
    }
  }
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars reports out-of-range in both directions; only an overflow fails, and an underflow
  // becomes a zero that keeps the sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(text)) fail_here("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  return {Number::f64, 0, 0, d};
}

// After the opening quote. Returns the decoded text, a view into the input when it holds no
// escape, else into the scratch buffer.
std::string_view Reader::parse_string() {
  const std::size_t start = pos_;
  bool escaped = false;
  bool ascii = true;
  // run marks the start of the literal bytes not yet copied to scratch_, which matters only once
  // an escape is seen.
  std::size_t run = pos_;
  for (;;) {
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      // Tracks whether every raw byte is ASCII, so the final UTF-8 check can be skipped for plain
      // text.
      ascii &= c < 0x80;
      ++pos_;
    }
    if (pos_ == in_.size()) fail_here("EOF while parsing a string");
    const char c = in_[pos_];
    if (c == '"') break;
    if (c != '\\') {
      // Steps past the control byte so that the error column includes it.
      ++pos_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // scratch_ is cleared only at the first escape of this string; later escapes append to it, and
    // the next escaped string overwrites a view returned earlier.
    if (!escaped) {
      scratch_.clear();
      escaped = true;
    }
    scratch_.append(in_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ == in_.size()) fail_here("EOF while parsing a string");
    switch (in_[pos_++]) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u':
        append_utf8(scratch_, parse_unicode_escape());
        break;
      default:
        fail_here("invalid escape");
    }
    run = pos_;
  }
  std::string_view text;
  if (escaped) {
    scratch_.append(in_.data() + run, pos_ - run);
    text = scratch_;
  } else {
    text = in_.substr(start, pos_ - start);
  }
  ++pos_;  // the closing quote
  // The check runs on the decoded text after the closing quote is consumed, so its column lies
  // just past the string.
  if (!ascii && !is_valid_utf8(text)) fail_here("invalid unicode code point");
  return text;
}

// After "\u": four hex digits, and a second escape when the first is a leading surrogate.
char32_t Reader::parse_unicode_escape() {
  const char32_t n = hex_escape();
  // A trailing surrogate (DC00 to DFFF) cannot stand first.
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) return n;
  for (const char want : {'\\', 'u'}) {
    if (pos_ == in_.size()) fail_here("EOF while parsing a string");
    if (in_[pos_++] != want) fail_here("unexpected end of hex escape");
  }
  const char32_t low = hex_escape();
  if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
  return 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
}

char32_t Reader::hex_escape() {
  // With fewer than four bytes left, the position jumps to the end so the error is reported at
  // EOF.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    fail_here("EOF while parsing a string");
  }
  char32_t n = 0;
  bool ok = true;
  // All four bytes are read before failing, so an invalid escape is reported after the whole
  // escape.
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex_value(in_[pos_ + k]);
    ok &= h >= 0;
    n = n * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) fail_here("invalid escape");
  return n;
}

// After the first letter of true, false or null.
void Reader::parse_ident(std::string_view rest) {
  for (const char want : rest) {
    if (pos_ == in_.size()) fail_here("EOF while parsing a value");
    if (in_[pos_++] != want) fail_here("expected ident");
  }
}

// Reads the value ahead (a scalar is consumed) and fails with "invalid type".
void Reader::invalid_type(std::string_view expecting) {
  // describe_value consumes a scalar first, so the type error points just after the refused value;
  // for a bracket nothing is consumed.
  std::string found = describe_value();
  fail_here("invalid type: " + found + ", expected " + std::string(expecting));
}

std::string Reader::describe_value() {
  const int c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      return "null";
    case 't':
      ++pos_;
      parse_ident("rue");
      return "boolean `true`";
    case 'f':
      ++pos_;
      parse_ident("alse");
      return "boolean `false`";
    case '"':
      ++pos_;
      return "string " + debug_quote(parse_string());
    case '[':
      return "sequence";
    case '{':
      return "map";
    default:
      break;
  }
  // Any other byte cannot start a value and fails at that byte.
  if (c != '-' && !(c >= '0' && c <= '9')) fail_peek("expected value");
  const Number n = parse_number();
  // The kind of the parsed number picks the integer or floating point wording.
  std::string out = n.kind == Number::f64 ? "floating point `" : "integer `";
  if (n.kind == Number::u64) append_u64(out, n.u);
  if (n.kind == Number::i64) append_i64(out, n.i);
  if (n.kind == Number::f64) append_f64(out, n.f);
  out.push_back('`');
  return out;
}

int Reader::peek_value() {
  const int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  return c;
}

Reader::Number Reader::read_number(std::string_view expecting) {
  const int c = peek_value();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(expecting);
  return parse_number();
}

void Reader::read_string(std::string& out) {
  if (peek_value() != '"') invalid_type("a string");
  ++pos_;
  out.assign(parse_string());
}

std::string Reader::read_string() {
  std::string s;
  read_string(s);
  return s;
}

std::optional<std::string> Reader::read_optional_string() {
  if (read_null()) return std::nullopt;
  return read_string();
}

bool Reader::read_null() {
  // Only the first byte is peeked; a value starting with n that is not null fails as expected
  // ident instead of being left unread.
  if (peek_ws() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

namespace {

std::string invalid_integer(const char* sign, uint64_t magnitude, std::string_view expecting) {
  std::string m = "invalid value: integer `";
  m += sign;
  append_u64(m, magnitude);
  m += "`, expected ";
  m += expecting;
  return m;
}

}  // namespace

uint64_t Reader::read_unsigned(uint64_t max, std::string_view expecting) {
  const Number n = read_number(expecting);
  // Worked for u32: 4294967296 is refused as an invalid value with that integer, a negative
  // integer is reported with its minus sign, and 1.0 is an invalid type, floating point.
  if (n.kind == Number::u64 && n.u <= max) return n.u;
  if (n.kind == Number::u64) fail_here(invalid_integer("", n.u, expecting));
  if (n.kind == Number::i64)
    fail_here(invalid_integer("-", 0 - static_cast<uint64_t>(n.i), expecting));
  std::string m = "invalid type: floating point `";
  append_f64(m, n.f);
  fail_here(m + "`, expected " + std::string(expecting));
}

uint32_t Reader::read_u32() {
  // The cast cannot lose bits, since read_unsigned has already refused anything above the u32
  // maximum.
  return static_cast<uint32_t>(read_unsigned(std::numeric_limits<uint32_t>::max(), "u32"));
}

uint64_t Reader::read_u64() { return read_unsigned(std::numeric_limits<uint64_t>::max(), "u64"); }

float Reader::read_f32() {
  const Number n = read_number("f32");
  // Integers convert directly (as a 64-bit value would); a float goes through its 64-bit value.
  if (n.kind == Number::u64) return static_cast<float>(n.u);
  if (n.kind == Number::i64) return static_cast<float>(n.i);
  return static_cast<float>(n.f);
}

void Reader::read_f32_seq(std::vector<float>& out) {
  // Each element is read through read_f32, so its errors name f32 as the expectation.
  read_seq([&] { out.push_back(read_f32()); });
}

Timestamp Reader::read_timestamp() {
  static constexpr std::string_view kExpecting = "an RFC 3339 formatted date and time string";
  if (peek_value() != '"') invalid_type(kExpecting);
  ++pos_;
  std::string_view error;
  // The view from parse_string goes straight to the parser; on failure its message comes from
  // error, and the error is placed after the closing quote.
  const std::optional<Timestamp> t = parse_rfc3339(parse_string(), &error);
  if (!t) fail_here(std::string(error));
  return *t;
}

}  // namespace qn::json
