// Feeds arbitrary bytes to every reader: each must return a value or throw a positioned
// json::Error, and whatever it reads must be written and read back to the same value and bytes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/manifest.h"

namespace {

using qn::json::Reader;

// Aborts on a failed check so that the fuzzing engine records the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// A thrown error must carry a position that lies within the input (a column no larger than its
// length, a line at most one past it) and a non-empty message.
void check_error(const qn::json::Error& e, std::string_view input) {
  check(e.positioned());
  check(e.column() <= input.size() && e.line() <= input.size() + 1);
  check(!e.message().empty());
}

// A record with every kind of field the mechanism offers, inside an internally tagged union, so
// that defaults, optionals, closed sets, maps and the replayed payload are all exercised.
struct Item {
  std::string name;
  uint32_t n = 0;
  std::optional<std::string> note;
  std::size_t kind = 0;
  std::vector<float> values;
  qn::Timestamp at;
};
struct Payload {
  std::size_t tag = 0;
  std::vector<Item> items;
  std::map<std::string, std::vector<float>> table;
};

Item read_item(Reader& r) {
  static constexpr auto kItem = qn::json::record(
      "Item", qn::json::field("name"), qn::json::field("n"), qn::json::defaulted("note"),
      qn::json::defaulted("kind"), qn::json::defaulted("values"), qn::json::defaulted("at"));
  static constexpr auto kKinds = qn::json::names("file", "dir", "symlink");
  Item item;
  // read_record calls back with a field's index in kItem's list, so the case numbers must follow
  // that list's order.
  r.read_record(kItem, [&](std::size_t i) {
    switch (i) {
      case 0:
        r.read_string(item.name);
        break;
      case 1:
        item.n = r.read_u32();
        break;
      case 2:
        item.note = r.read_optional_string();
        break;
      case 3:
        // The kind is kept as its index in kKinds; write_payload's own kKinds must list the same
        // names in the same order for the round trip to hold.
        item.kind = r.read_variant(kKinds);
        break;
      case 4:
        r.read_f32_seq(item.values);
        break;
      case 5:
        item.at = r.read_timestamp();
        break;
    }
  });
  return item;
}

Payload read_payload(Reader& r) {
  static constexpr auto kTags = qn::json::names("items", "table");
  static constexpr auto kItems = qn::json::record("Items", qn::json::field("items"));
  static constexpr auto kTable = qn::json::record("Table", qn::json::field("table"));
  Payload p;
  // The callback gets the index of the "kind" value in kTags: 0 reads an item list, and any other
  // tag reads a table.
  r.read_tagged("kind", kTags, "internally tagged enum Payload", [&](std::size_t tag, Reader& c) {
    p.tag = tag;
    if (tag == 0) {
      c.read_record(kItems,
                    [&](std::size_t) { c.read_seq([&] { p.items.push_back(read_item(c)); }); });
    } else {
      c.read_record(kTable, [&](std::size_t) {
        c.read_map([&](std::string key) {
          std::vector<float> v;
          c.read_f32_seq(v);
          // If the input repeats a key, the last list read for it wins.
          p.table.insert_or_assign(std::move(key), std::move(v));
        });
      });
    }
  });
  return p;
}

// Writes the one form that read_payload reads back: fields in a fixed order, "note" only when
// present, and table keys in the map's sorted order.
std::string write_payload(const Payload& p) {
  static constexpr std::string_view kKinds[] = {"file", "dir", "symlink"};
  std::string out;
  qn::json::Writer w(out);
  w.begin_object().key("kind").string(p.tag == 0 ? "items" : "table");
  if (p.tag == 0) {
    w.key("items").begin_array();
    for (const Item& i : p.items) {
      // The 32-bit count is written through the 64-bit writer; read_u32 reads it back.
      w.begin_object().key("name").string(i.name).key("n").u64(i.n);
      if (i.note) w.key("note").string(*i.note);
      w.key("kind").string(kKinds[i.kind]).key("values").f32_array(i.values);
      w.key("at").timestamp(i.at).end_object();
    }
    w.end_array();
  } else {
    w.key("table").begin_object();
    for (const auto& [key, v] : p.table) w.key(key).f32_array(v);
    w.end_object();
  }
  w.end_object();
  return out;
}

// Like == on vectors, except that two NaNs in the same place count as equal: a[i] != a[i] holds
// only for NaN.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(a[i] != a[i] && b[i] != b[i])) return false;
  }
  return true;
}

void fuzz_value(std::string_view in) {
  qn::json::Value v;
  try {
    v = qn::json::parse_value(in);
  } catch (const qn::json::Error& e) {
    check_error(e, in);
    return;
  }
  // Writing, reading and writing again must give an equal value and identical bytes, so the
  // written form is a fixed point.
  const std::string bytes = qn::json::to_json(v);
  const qn::json::Value back = qn::json::parse_value(bytes);
  check(back == v);
  check(qn::json::to_json(back) == bytes);
}

void fuzz_manifest(std::string_view in) {
  qn::Manifest m;
  try {
    m = qn::parse_manifest(in);
  } catch (const qn::json::Error& e) {
    check_error(e, in);
    return;
  }
  const std::string bytes = qn::manifest_to_json(m);
  const qn::Manifest back = qn::parse_manifest(bytes);
  check(back == m);
  check(qn::manifest_to_json(back) == bytes);
}

void fuzz_payload(std::string_view in) {
  Payload p;
  try {
    p = qn::json::read_document(in, read_payload);
  } catch (const qn::json::Error& e) {
    check_error(e, in);
    return;
  }
  // NaN and the infinities are written as null, which no float list reads back.
  for (const Item& i : p.items) {
    for (float f : i.values) {
      // f - f is 0 for every finite float but NaN for an infinity or a NaN, so this finds both:
      // for example 1.5 - 1.5 gives 0, while inf - inf gives NaN, which is not equal to 0.
      if (f != f || f - f != 0) return;
    }
  }
  for (const auto& entry : p.table) {
    for (float f : entry.second) {
      if (f != f || f - f != 0) return;
    }
  }
  const std::string bytes = write_payload(p);
  const Payload back = qn::json::read_document(bytes, read_payload);
  // Matching counts here keep the index loop and back.table.at below within range.
  check(back.tag == p.tag && back.items.size() == p.items.size() &&
        back.table.size() == p.table.size());
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const Item& a = p.items[i];
    const Item& b = back.items[i];
    check(a.name == b.name && a.n == b.n && a.note == b.note && a.kind == b.kind && a.at == b.at);
    check(same_floats(a.values, b.values));
  }
  for (const auto& [key, v] : p.table) check(same_floats(v, back.table.at(key)));
  // Bytes written from the value read back must match the first write.
  check(write_payload(back) == bytes);
}

}  // namespace

// Each input goes through all three readers in turn, and any of them may reject it by throwing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz_value(in);
  fuzz_manifest(in);
  fuzz_payload(in);
  return 0;
}
