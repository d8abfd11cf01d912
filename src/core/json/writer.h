// The canonical JSON writer: compact, keys in the order the caller gives them (records) or sorted
// (generic objects), strings with the fixed escapes, and fixed number and timestamp texts. Every
// call appends to one caller-owned std::string; numbers are formatted on the stack.
//
// A record writer is a few lines:
//
//   void write_entry(json::Writer& w, const Entry& e) {
//     w.begin_object();
//     w.key("path").string(e.path);
//     w.key("size").u64(e.size);
//     if (e.blob) w.key("blob").string(*e.blob);  // an absent optional field is left out
//     w.end_object();
//   }
//
//   std::string out;
//   out.reserve(256);
//   json::Writer w(out);
//   write_entry(w, entry);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/timestamp.h"

namespace qn::json {

// Single values, appended to `out`.
void append_string(std::string& out, std::string_view text);  // quoted and escaped
void append_u64(std::string& out, uint64_t n);
void append_i64(std::string& out, int64_t n);
// The shortest text that reads back to the same 64-bit (32-bit) value: plain notation for
// decimal exponents -5..15 (-6..12), "1e+16"-style exponent notation otherwise, an integral value
// ending in ".0", and null for NaN and the infinities.
void append_f64(std::string& out, double d);
void append_f32(std::string& out, float f);
void append_timestamp(std::string& out, Timestamp t);  // quoted RFC 3339 text
void append_value(std::string& out, const Value& v);   // objects in key order

// The canonical bytes of a generic value.
std::string to_json(const Value& v);

// Streams members and elements into `out`, placing the commas itself. Keys are written in the
// order they are given. Not thread-safe; one writer per buffer.
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  // The member name; the next call writes its value.
  Writer& key(std::string_view name);

  Writer& null() { return scalar(), out_.append("null"), *this; }
  Writer& boolean(bool b) { return scalar(), out_.append(b ? "true" : "false"), *this; }
  Writer& u64(uint64_t n) { return scalar(), append_u64(out_, n), *this; }
  Writer& i64(int64_t n) { return scalar(), append_i64(out_, n), *this; }
  Writer& f32(float f) { return scalar(), append_f32(out_, f), *this; }
  Writer& f64(double d) { return scalar(), append_f64(out_, d), *this; }
  Writer& string(std::string_view s) { return scalar(), append_string(out_, s), *this; }
  Writer& timestamp(Timestamp t) { return scalar(), append_timestamp(out_, t), *this; }
  Writer& value(const Value& v) { return scalar(), append_value(out_, v), *this; }
  // A list of 32-bit floats as one array.
  Writer& f32_array(std::span<const float> values);

  std::string& buffer() noexcept { return out_; }

 private:
  // A comma is due before the next key or value exactly when the last thing written was a
  // complete value; opening a container or writing a key clears it, so no stack is needed.
  void scalar() {
    if (comma_due_) out_.push_back(',');
    comma_due_ = true;
  }
  Writer& open(char c) {
    if (comma_due_) out_.push_back(',');
    out_.push_back(c);
    comma_due_ = false;
    return *this;
  }
  Writer& close(char c) {
    out_.push_back(c);
    comma_due_ = true;
    return *this;
  }

  std::string& out_;
  bool comma_due_ = false;
};

}  // namespace qn::json
