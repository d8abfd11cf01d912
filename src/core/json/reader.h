// The JSON reader: a pull reader over a document held in memory, plus declarative record reading.
//
// A record is declared once, by its type name and its fields in declared order, and read with one
// callback that reads the field of a given index. Both accepted forms (an object with the keys in
// any order, undeclared keys skipped without being built, or an array of the fields in declared
// order), defaults, duplicates, missing fields and the length errors are handled here:
//
//   struct Entry {
//     std::string path;
//     std::string mode;
//     uint64_t size = 0;
//     std::optional<std::string> blob;  // may be missing or null
//   };
//
//   Entry read_entry(json::Reader& r) {
//     static constexpr auto kEntry =
//         json::record("Entry", json::field("path"), json::field("mode"), json::field("size"),
//                      json::defaulted("blob"));
//     Entry e;  // fields that are not read keep these values: that is how defaults work
//     r.read_record(kEntry, [&](std::size_t i) {
//       switch (i) {
//         case 0: r.read_string(e.path); break;
//         case 1: r.read_string(e.mode); break;
//         case 2: e.size = r.read_u64(); break;
//         case 3: e.blob = r.read_optional_string(); break;
//       }
//     });
//     return e;
//   }
//
//   Entry e = json::read_document(bytes, read_entry);  // throws json::Error
//
// Every failure is a json::Error whose what() is the message followed by
// " at line L column C". After an error the reader must not be used again.
//
// Thread safety: a Reader is used by one thread at a time; it only reads the input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/error.h"
#include "core/json/value.h"
#include "core/timestamp.h"

namespace qn::json {

// Containers read as values may nest this deep minus one: the outermost is level 1, and an array
// or object opened at this level fails with "recursion limit exceeded". Skipped values don't count.
inline constexpr int kRecursionLimit = 128;

struct Field {
  std::string_view name;
  // False for a field with a default or an optional one: it may be missing from both forms.
  bool required = true;
};
constexpr Field field(std::string_view name) { return {name, true}; }
constexpr Field defaulted(std::string_view name) { return {name, false}; }

struct RecordView {
  std::string_view name;  // the type name used in messages: "struct <name>"
  std::span<const Field> fields;
};

template <std::size_t N>
struct Record {
  std::string_view name;
  std::array<Field, N> fields;
  constexpr RecordView view() const { return {name, fields}; }
};
template <class... F>
constexpr Record<sizeof...(F)> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// A closed set of names (an enumeration's texts), in their declared order.
template <std::size_t N>
struct Names {
  std::array<std::string_view, N> names;
  constexpr std::span<const std::string_view> view() const { return names; }
};
template <class... S>
constexpr Names<sizeof...(S)> names(S... s) {
  return {{std::string_view(s)...}};
}

class Reader {
 public:
  explicit Reader(std::string_view input) noexcept : in_(input) {}
  Reader(const Reader&) = delete;  // holds a position into one input; copies would diverge
  Reader& operator=(const Reader&) = delete;

  // After the value only whitespace may follow ("trailing characters").
  void finish();

  // Scalars. Each reads exactly one value.
  void read_string(std::string& out);  // "a string"
  std::string read_string();
  uint32_t read_u32();  // integer literal 0..4294967295; "u32"
  uint64_t read_u64();  // "u64"
  float read_f32();     // any number, rounded to nearest 32-bit (overflow gives infinity); "f32"
  Timestamp read_timestamp();  // RFC 3339 string, any offset, converted to UTC
  Value read_value();          // generic value; objects keep the last of repeated keys
  void skip_value();           // checks the form only; builds nothing; any depth

  // For optional fields: consumes a null and returns true, else leaves the value unread.
  bool read_null();
  std::optional<std::string> read_optional_string();

  // A list: `element()` is called once per element and reads it. "a sequence".
  template <class F>
  void read_seq(F&& element);
  void read_f32_seq(std::vector<float>& out);

  // A map from text keys: `entry(std::string key)` is called per member and reads its value;
  // a repeated key reaches it twice (callers keep the last). "a map".
  template <class F>
  void read_map(F&& entry);

  // A record in object or array form; `field(i)` reads the value of declared field i. Fields
  // that are not present are not called (defaulted ones keep the caller's initial value).
  template <std::size_t N, class F>
  void read_record(const Record<N>& rec, F&& field);

  // A closed set of names, given as a string or as an object whose one key is the name and
  // whose value is null. Returns the name's index.
  template <std::size_t N>
  std::size_t read_variant(const Names<N>& set) {
    return read_variant(set.view());
  }
  std::size_t read_variant(std::span<const std::string_view> set);

  // Gives an error that is still unpositioned the position reached (a whole document's reader
  // does this for errors raised outside any record).
  void locate(Error& e) const;

  // An internally tagged union: an object holding the key `tag` (anywhere among its members)
  // whose string value names the kind, or an array whose first element is the kind. The other
  // members (elements) are checked as JSON values first and then handed to
  // `payload(kind_index, Reader& content)`, which reads the payload record from `content` in the
  // same form (object or array) with any record/list/scalar call. `expecting` is the type error's
  // expectation, e.g. "internally tagged enum ModelDiff". Errors raised while reading the payload
  // are reported at the position the enclosing record gives them, after the whole union.
  // In the object form `content` still holds the tag member, which a payload record skips as
  // undeclared: a payload must not declare the tag's key nor be read as a map.
  template <std::size_t N, class F>
  void read_tagged(std::string_view tag, const Names<N>& kinds, std::string_view expecting,
                   F&& payload) {
    read_tagged(tag, kinds.view(), expecting, std::forward<F>(payload));
  }
  template <class F>
  void read_tagged(std::string_view tag, std::span<const std::string_view> kinds,
                   std::string_view expecting, F&& payload);

 private:
  struct TaggedScan {
    std::size_t kind = 0;
    std::size_t begin = 0;  // object form: the whole object; array form: after the tag element
    std::size_t end = 0;
    bool array_form = false;
  };
  Reader(const Reader& outer, const TaggedScan& scan);

  int peek_ws();  // skips whitespace; the next byte, or -1 at the end
  Error error_at(std::size_t index, std::string message) const;
  [[noreturn]] void fail_at(std::size_t index, std::string message) const;
  [[noreturn]] void fail_peek(std::string message) const;      // at the byte just peeked
  [[noreturn]] void fail_here(std::string message) const;      // at the bytes consumed so far
  [[noreturn]] void invalid_type(std::string_view expecting);  // describes the value ahead

  void enter();
  void leave() noexcept {
    if (!content_) --depth_;
  }
  void open(char bracket, std::string_view expecting);  // '[' or '{' else invalid type
  char open_record(const RecordView& rec);              // returns '[' or '{'
  bool next_element(bool& first);
  bool next_key(bool& first);
  std::string_view read_key();  // decoded, valid until the next read
  void colon();
  void close_seq();
  void close_map();
  void close_record_array(std::size_t count, bool first);
  void position_after_seq(Error& e);
  void position_after_map(Error& e);
  static std::size_t find_field(const RecordView& rec, std::string_view key) noexcept;
  [[noreturn]] static void duplicate_field(std::string_view name);
  static void check_missing(const RecordView& rec, uint64_t seen);
  [[noreturn]] static void invalid_length(const RecordView& rec, std::size_t count);
  TaggedScan scan_tagged(std::string_view tag, std::span<const std::string_view> kinds,
                         std::string_view expecting);

  struct Number {
    enum Kind { u64, i64, f64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  // What a number is read for: its value, or only its errors (a checking pass). For a check,
  // only a literal whose conversion could fail is converted, and the result is meaningless.
  enum class NumberUse { value, check };
  int peek_value();  // peek_ws, failing at the end of the input
  Number parse_number(NumberUse use = NumberUse::value);
  Number read_number(std::string_view expecting);
  uint64_t read_unsigned(uint64_t max, std::string_view expecting);
  std::string_view parse_string();  // after the opening quote; decoded and UTF-8 checked
  char32_t parse_unicode_escape();
  char32_t hex_escape();
  void skip_string();
  void skip_number();
  Value read_value_at(int c);
  void parse_ident(std::string_view rest);
  std::size_t parse_name(std::span<const std::string_view> set);
  void check_value();  // a full value read like read_value, but nothing is kept
  std::string describe_value();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Set on a reader that replays an already checked part of the document (a tagged union's
  // payload): its errors stay unpositioned, surplus record elements are counted, and the
  // nesting was already checked.
  bool content_ = false;
  std::string scratch_;
  std::string owned_;  // the replayed bytes when they are not a contiguous slice
};

// Reads a whole document with `read(reader)`; only whitespace may follow it.
template <class F>
auto read_document(std::string_view bytes, F&& read) -> std::invoke_result_t<F&, Reader&>;

// The generic value of a whole document.
Value parse_value(std::string_view bytes);

}  // namespace qn::json

#include "core/json/reader_inl.h"
