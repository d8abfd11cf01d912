/*
 * Reads two effects ledgers from the blob store, checks that each begins with an
 * "effects.ledger.v1" header, counts their entries, and stores a small JSON record that names the
 * three ledger digests beside those counts and the caller's replay classes. for_each_line splits a
 * blob on line feeds. The first non-empty line goes to check_header, and later lines are either
 * only counted (A) or parsed and classified (B). debug_value renders the rejected header for the
 * integrity error text. merge_effects works through A fully, then B, and calls put last.
 */
#include "merge/effects.h"

#include <string_view>
#include <utility>

#include "core/json/reader.h"
#include "core/json/stored_document.h"
#include "core/json/writer.h"
#include "core/store_error.h"
#include "core/text.h"

namespace qn {
namespace {

// Calls `line(bytes)` for every non-empty run of bytes between line feeds. Only the line feed
// separates: a carriage return or a space belongs to its line.
template <class F>
void for_each_line(std::string_view blob, F&& line) {
  size_t start = 0;
  while (start < blob.size()) {
    size_t end = blob.find('\n', start);
    if (end == std::string_view::npos) end = blob.size();
    if (end > start) line(blob.substr(start, end - start));
    // Moving past the line feed skips it. When no feed is left, end equals the size, so start
    // passes the end and the loop stops. For "h\n\nx" the callback sees "h" and "x": the empty run
    // between the two feeds is skipped.
    start = end + 1;
  }
}

json::Value parse_line(std::string_view line) {
  // read_stored turns a parse failure into the StoreError that merge_effects declares, so a line
  // that is not JSON fails the whole merge.
  return json::read_stored([&] { return json::parse_value(line); });
}

void check_header(std::string_view line) {
  const json::Value header = parse_line(line);
  const json::Value* kind = header.find("kind");
  // Passes only on a string "kind" equal to kLedgerKind. A missing kind, a non-string kind or any
  // other text falls through to the integrity error, which shows the whole header.
  if (kind != nullptr && kind->is_string() && kind->as_string() == kLedgerKind) return;
  throw StoreError::integrity("expected effects.ledger.v1, got " + debug_value(header));
}

bool is_irreversible(const json::Value& entry) {
  const json::Value* cls = entry.find("side_effect_class");
  // A missing or non-string class counts as not irreversible, so odd entries are still counted in
  // b_entries.
  return cls != nullptr && cls->is_string() &&
         cls->as_string() == side_effect_class_text(SideEffectClass::irreversible);
}

// A's entries are counted, not parsed: whatever a line holds, it is one entry.
uint64_t count_a_entries(std::string_view blob) {
  uint64_t lines = 0;
  for_each_line(blob, [&](std::string_view line) {
    // The header is counted with the entries and subtracted at the end: a header plus three lines
    // gives 4, reported as 3. An empty or feed-only blob has no first line, so it passes without a
    // header check and counts 0.
    if (lines++ == 0) check_header(line);
  });
  return lines == 0 ? 0 : lines - 1;
}

void count_b_entries(std::string_view blob, MergedEffectsSummary& summary) {
  bool header_seen = false;
  for_each_line(blob, [&](std::string_view line) {
    // As in A, an empty or feed-only blob never reaches check_header and leaves both counts at 0.
    if (!header_seen) {
      check_header(line);
      header_seen = true;
      return;
    }
    // Parsed before counting, so a B line that is not JSON throws and nothing is counted for it.
    const json::Value entry = parse_line(line);
    ++summary.b_entries;
    if (is_irreversible(entry)) ++summary.b_irreversible_cached;
  });
}

void append_debug_value(std::string& out, const json::Value& v) {
  using Kind = json::Value::Kind;
  switch (v.kind()) {
    case Kind::null:
      out += "Null";
      return;
    case Kind::boolean:
      out += v.as_bool() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::u64:
    case Kind::i64:
    case Kind::f64:
      out += "Number(";
      // Numbers keep their JSON spelling from append_value. For example, the header {"kind":1}
      // renders as Object {"kind": Number(1)}.
      json::append_value(out, v);
      out += ')';
      return;
    case Kind::string:
      out += "String(";
      out += debug_quote(v.as_string());
      out += ')';
      return;
    case Kind::array: {
      out += "Array [";
      const char* sep = "";
      for (const json::Value& item : v.as_array()) {
        // exchange yields "" for the first item and ", " afterwards, so separators fall only
        // between items.
        out += std::exchange(sep, ", ");
        append_debug_value(out, item);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += "Object {";
      const char* sep = "";
      for (const auto& [key, item] : v.as_object()) {
        out += std::exchange(sep, ", ");
        out += debug_quote(key);
        out += ": ";
        append_debug_value(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string debug_value(const json::Value& v) {
  std::string out;
  append_debug_value(out, v);
  return out;
}

std::string merged_effects_bytes(const MergedEffects& record) {
  std::string out;
  // Only a size estimate of 384 bytes plus 16 per replay class; a longer record simply grows the
  // string.
  out.reserve(384 + record.replay_with_new_key.size() * 16);
  json::Writer w(out);
  w.begin_object();
  w.key("kind").string(record.kind);
  w.key("parent_a").string(record.parent_a.str());
  w.key("parent_b").string(record.parent_b.str());
  w.key("ancestor").string(record.ancestor.str());
  w.key("replay_with_new_key").begin_array();
  for (SideEffectClass c : record.replay_with_new_key) w.string(side_effect_class_text(c));
  w.end_array();
  w.key("summary").begin_object();
  w.key("a_entries").u64(record.summary.a_entries);
  w.key("b_entries").u64(record.summary.b_entries);
  w.key("b_irreversible_cached").u64(record.summary.b_irreversible_cached);
  w.end_object();
  w.end_object();
  return out;
}

Digest merge_effects(BlobStore& store, const Digest& a_ledger, const Digest& b_ledger,
                     const Digest& ancestor_ledger,
                     std::vector<SideEffectClass> replay_with_new_key) {
  MergedEffects record;
  // A is examined in full before B is read, so a fault in A is the one reported.
  record.summary.a_entries = count_a_entries(store.get(a_ledger));
  count_b_entries(store.get(b_ledger), record.summary);
  record.parent_a = a_ledger;
  record.parent_b = b_ledger;
  // Stored exactly as given: neither this digest nor the replay classes are checked here.
  record.ancestor = ancestor_ledger;
  record.replay_with_new_key = std::move(replay_with_new_key);
  return store.put(merged_effects_bytes(record));
}

}  // namespace qn
