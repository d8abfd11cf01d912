// Navigation, errors and the record helpers of the reader. Where the rules leave the position of
// an error open, it follows one convention: a syntax error points at the byte that was refused,
// a type error just after the value that was refused, and an error about a whole record, list or
// map just after its closing bracket (or where that bracket was expected).
#include "core/json/reader.h"

#include <algorithm>
#include <cstring>

namespace qn::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string quote_name(std::string_view what, std::string_view name) {
  std::string m(what);
  m += " `";
  m += name;
  m += '`';
  return m;
}

}  // namespace

int Reader::peek_ws() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

Error Reader::error_at(std::size_t index, std::string message) const {
  if (content_) return Error::custom(std::move(message));
  const std::string_view before = in_.substr(0, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto lines =
      static_cast<uint64_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Error(std::move(message), lines + 1, index - line_start);
}

void Reader::fail_at(std::size_t index, std::string message) const {
  throw error_at(index, std::move(message));
}

void Reader::fail_peek(std::string message) const {
  fail_at(std::min(pos_ + 1, in_.size()), std::move(message));
}

void Reader::fail_here(std::string message) const { fail_at(pos_, std::move(message)); }

void Reader::locate(Error& e) const {
  if (!e.positioned() && !content_) e = error_at(pos_, e.message());
}

void Reader::finish() {
  if (peek_ws() != -1) fail_peek("trailing characters");
}

void Reader::enter() {
  if (content_) return;
  if (++depth_ >= kRecursionLimit) fail_peek("recursion limit exceeded");
}

void Reader::open(char bracket, std::string_view expecting) {
  const int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != bracket) invalid_type(expecting);
  enter();
  ++pos_;
}

char Reader::open_record(const RecordView& rec) {
  const int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a value");
  if (c != '{' && c != '[') invalid_type(std::string("struct ") + std::string(rec.name));
  enter();
  ++pos_;
  return static_cast<char>(c);
}

bool Reader::next_element(bool& first) {
  const int c = peek_ws();
  if (c == -1) fail_peek("EOF while parsing a list");
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_peek("expected `,` or `]`");
  ++pos_;
  const int d = peek_ws();
  if (d == ']') fail_peek("trailing comma");
  if (d == -1) fail_peek("EOF while parsing a value");
  return true;
}

bool Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == -1) fail_peek("EOF while parsing an object");
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c == '"') return true;
  if (c == '}') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

std::string_view Reader::read_key() {
  ++pos_;  // the opening quote, already seen by next_key
  return parse_string();
}

void Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void Reader::close_seq() {
  if (!content_) --depth_;
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return;
  }
  if (c == ',') {
    ++pos_;
    fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void Reader::close_map() {
  if (!content_) --depth_;
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

// A record's own errors (duplicate, missing, length) and a caller's custom errors are placed
// where the closing bracket ends, or where it was expected.
void Reader::position_after_seq(Error& e) {
  if (e.positioned() || content_) return;
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    peek_ws();
  }
  locate(e);
}

void Reader::position_after_map(Error& e) {
  if (e.positioned() || content_) return;
  if (peek_ws() == '}') ++pos_;
  locate(e);
}

void Reader::close_record_array(std::size_t count, bool first) {
  if (!content_) {
    close_seq();
    return;
  }
  // A replayed payload reports surplus elements by count rather than at the first one.
  std::size_t surplus = 0;
  while (next_element(first)) {
    skip_value();
    ++surplus;
  }
  ++pos_;
  if (surplus == 0) return;
  std::string m = "invalid length " + std::to_string(count + surplus) + ", expected " +
                  std::to_string(count) + (count == 1 ? " element" : " elements") + " in sequence";
  throw Error::custom(std::move(m));
}

std::size_t Reader::find_field(const RecordView& rec, std::string_view key) noexcept {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (rec.fields[i].name == key) return i;
  }
  return rec.fields.size();
}

void Reader::duplicate_field(std::string_view name) {
  throw Error::custom(quote_name("duplicate field", name));
}

void Reader::check_missing(const RecordView& rec, uint64_t seen) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (rec.fields[i].required && !(seen & (uint64_t{1} << i))) {
      throw Error::custom(quote_name("missing field", rec.fields[i].name));
    }
  }
}

void Reader::invalid_length(const RecordView& rec, std::size_t count) {
  const std::size_t m = rec.fields.size();
  throw Error::custom("invalid length " + std::to_string(count) + ", expected struct " +
                      std::string(rec.name) + " with " + std::to_string(m) +
                      (m == 1 ? " element" : " elements"));
}

}  // namespace qn::json
