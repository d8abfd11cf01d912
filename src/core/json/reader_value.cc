// Generic values, skipping, closed sets of names and internally tagged unions.
#include <string>

#include "core/json/reader.h"

namespace qn::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> set) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, ";
  if (set.empty()) return m + "there are no variants";
  m += "expected ";
  if (set.size() > 2) m += "one of ";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i > 0) m += set.size() == 2 ? " or " : ", ";
    m += '`';
    m += set[i];
    m += '`';
  }
  return m;
}

}  // namespace

Value Reader::read_value() { return read_value_at(peek_value()); }

Value Reader::read_value_at(int c) {
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      return Value();
    case 't':
      ++pos_;
      parse_ident("rue");
      return Value(true);
    case 'f':
      ++pos_;
      parse_ident("alse");
      return Value(false);
    case '"':
      ++pos_;
      return Value(parse_string());
    case '[': {
      enter();
      ++pos_;
      Array a;
      bool first = true;
      while (next_element(first)) a.push_back(read_value());
      close_seq();
      return Value(std::move(a));
    }
    case '{': {
      enter();
      ++pos_;
      Object o;
      bool first = true;
      while (next_key(first)) {
        std::string key(read_key());
        colon();
        o.insert_or_assign(std::move(key), read_value());  // the last of a repeated key wins
      }
      close_map();
      return Value(std::move(o));
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) fail_peek("expected value");
  const Number n = parse_number();
  if (n.kind == Number::u64) return Value(n.u);
  if (n.kind == Number::i64) return Value(n.i);
  return Value(n.f);
}

// Reads a value exactly as read_value would, with the same checks and nesting limit, but keeps
// nothing: the pass that finds a tagged union's tag before its payload is read.
void Reader::check_value() {
  const int c = peek_value();
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      return;
    case 't':
      ++pos_;
      parse_ident("rue");
      return;
    case 'f':
      ++pos_;
      parse_ident("alse");
      return;
    case '"':
      ++pos_;
      parse_string();
      return;
    case '[': {
      enter();
      ++pos_;
      bool first = true;
      while (next_element(first)) check_value();
      close_seq();
      return;
    }
    case '{': {
      enter();
      ++pos_;
      bool first = true;
      while (next_key(first)) {
        read_key();
        colon();
        check_value();
      }
      close_map();
      return;
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) fail_peek("expected value");
  parse_number(NumberUse::check);
}

// Checks the form of a value that nobody reads: strings are not decoded, numbers not converted,
// and nesting is followed on an explicit stack, so any depth is accepted without recursion.
void Reader::skip_value() {
  std::string frames;  // the open brackets, innermost last
  for (;;) {
    const int c = peek_ws();
    if (c == -1) fail_peek("EOF while parsing a value");
    char frame = 0;
    bool accept_comma = false;
    switch (c) {
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        skip_string();
        break;
      case '[':
      case '{':
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c != '-' && !is_digit(c)) fail_peek("expected value");
        skip_number();
    }
    if (frame == 0) {
      if (frames.empty()) return;
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // Close every container that ends here, stopping after a comma or before a first element.
    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++pos_;
        if (frames.empty()) return;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d == -1)
        fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      const int k = peek_ws();
      if (k == -1) fail_peek("EOF while parsing a value");
      if (k != '"') fail_peek("key must be a string");
      ++pos_;
      skip_string();
      const int d = peek_ws();
      if (d == -1) fail_peek("EOF while parsing an object");
      if (d != ':') fail_peek("expected `:`");
      ++pos_;
    }
    frames.push_back(frame);
  }
}

// After the opening quote: escapes are checked for form only and the text is not decoded.
void Reader::skip_string() {
  for (;;) {
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == in_.size()) fail_here("EOF while parsing a string");
    const char c = in_[pos_++];
    if (c == '"') return;
    if (c != '\\') fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ == in_.size()) fail_here("EOF while parsing a string");
    switch (in_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        hex_escape();
        break;
      default:
        fail_here("invalid escape");
    }
  }
}

// At a '-' or a digit: the number's form only, without range checks.
void Reader::skip_number() {
  if (in_[pos_] == '-') ++pos_;
  const char first = pos_ < in_.size() ? in_[pos_++] : '\0';
  if (first == '0') {
    if (pos_ < in_.size() && is_digit(in_[pos_])) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  } else {
    fail_here("invalid number");
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    if (pos_ == digits) fail_peek("invalid number");
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    const char d = pos_ < in_.size() ? in_[pos_++] : '\0';
    if (!is_digit(d)) fail_here("invalid number");
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
}

// A name of `set` given as a JSON string.
std::size_t Reader::parse_name(std::span<const std::string_view> set) {
  if (peek_value() != '"') invalid_type("variant identifier");
  ++pos_;
  const std::string_view name = parse_string();
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i] == name) return i;
  }
  fail_here(unknown_variant(name, set));
}

std::size_t Reader::read_variant(std::span<const std::string_view> set) {
  const int c = peek_value();
  if (c == '"') return parse_name(set);
  if (content_) {
    // A replayed payload holds only checked JSON; its one-key objects are looked at whole.
    if (c != '{') invalid_type("string or map");
    ++pos_;
    bool first = true;
    if (!next_key(first)) throw Error::custom("invalid value: map, expected map with a single key");
    std::string key(read_key());
    colon();
    const std::size_t value = pos_;
    skip_value();
    if (next_key(first)) throw Error::custom("invalid value: map, expected map with a single key");
    const std::size_t end = pos_ + 1;
    std::size_t i = 0;
    while (i < set.size() && set[i] != key) ++i;
    if (i == set.size()) throw Error::custom(unknown_variant(key, set));
    pos_ = value;
    if (!read_null()) invalid_type("unit");
    pos_ = end;
    return i;
  }
  if (c != '{') fail_peek("expected value");
  enter();
  ++pos_;
  const std::size_t i = parse_name(set);
  colon();
  if (!read_null()) {
    peek_value();
    invalid_type("unit");
  }
  leave();
  const int d = peek_ws();
  if (d == '}') {
    ++pos_;
    return i;
  }
  fail_here(d == -1 ? "EOF while parsing an object" : "expected value");
}

// First pass over an internally tagged union: finds and reads the tag, checks every other
// member as a JSON value, and notes where the payload's bytes lie.
Reader::TaggedScan Reader::scan_tagged(std::string_view tag,
                                       std::span<const std::string_view> kinds,
                                       std::string_view expecting) {
  const int c = peek_value();
  if (c != '{' && c != '[') invalid_type(expecting);
  enter();
  TaggedScan scan;
  scan.begin = pos_;
  ++pos_;
  bool first = true;
  if (c == '{') {
    bool have_tag = false;
    try {
      while (next_key(first)) {
        const bool is_tag = read_key() == tag;
        if (is_tag && have_tag) duplicate_field(tag);
        colon();
        if (is_tag) {
          scan.kind = parse_name(kinds);
          have_tag = true;
        } else {
          check_value();
        }
      }
      if (!have_tag) throw Error::custom("missing field `" + std::string(tag) + "`");
    } catch (Error& e) {
      position_after_map(e);
      throw;
    }
    close_map();
    scan.end = pos_;
    return scan;
  }
  scan.array_form = true;
  try {
    if (!next_element(first)) throw Error::custom("missing field `" + std::string(tag) + "`");
    scan.kind = parse_name(kinds);
    scan.begin = std::string_view::npos;
    while (next_element(first)) {
      if (scan.begin == std::string_view::npos) scan.begin = pos_;
      check_value();
    }
    if (scan.begin == std::string_view::npos) scan.begin = pos_;
  } catch (Error& e) {
    position_after_seq(e);
    throw;
  }
  close_seq();
  scan.end = pos_;
  return scan;
}

Reader::Reader(const Reader& outer, const TaggedScan& scan) : content_(true) {
  const std::string_view bytes = outer.in_.substr(scan.begin, scan.end - scan.begin);
  if (scan.array_form) {
    // The elements after the tag, as an array of their own.
    owned_.reserve(bytes.size() + 1);
    owned_.push_back('[');
    owned_.append(bytes);
    in_ = owned_;
  } else {
    in_ = bytes;
  }
}

Value parse_value(std::string_view bytes) {
  return read_document(bytes, [](Reader& r) { return r.read_value(); });
}

}  // namespace qn::json
