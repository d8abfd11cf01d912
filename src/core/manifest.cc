/*
 * Converts a Manifest between its JSON forms: write_manifest emits every field in one fixed order,
 * manifest_to_json collects that into a string, read_manifest_json and the per-layer helpers fill
 * a Manifest from a json::Reader, and manifest_to_value builds a generic json::Value. Each reader
 * helper declares a static record of field names and is called back with the index, in that
 * record, of each field met; the index picks the member to fill. Digests travel as their text both
 * ways.
 */
#include "core/manifest.h"

namespace qn {
namespace {

std::string read_text(json::Reader& r) { return r.read_string(); }
Digest read_digest(json::Reader& r) { return Digest(r.read_string()); }

AgentInfo read_agent(json::Reader& r) {
  static constexpr auto kRecord = json::record("AgentInfo", json::field("kind"),
                                               json::field("version"), json::field("fingerprint"));
  AgentInfo a;
  r.read_record(kRecord, [&](std::size_t i) {
    // Listed in the same order as kRecord's fields, so index 1 ("version") fills a.version;
    // reordering one list without the other would swap members.
    std::string* fields[] = {&a.kind, &a.version, &a.fingerprint};
    r.read_string(*fields[i]);
  });
  return a;
}

ModelLayer read_model(json::Reader& r) {
  static constexpr auto kRecord =
      json::record("ModelLayer", json::field("base"), json::field("diff"));
  ModelLayer m;
  // Index 0 is "base"; the only other index, 1, fills diff.
  r.read_record(kRecord, [&](std::size_t i) { (i == 0 ? m.base : m.diff) = read_digest(r); });
  return m;
}

CacheLayer read_cache(json::Reader& r) {
  static constexpr auto kRecord =
      json::record("CacheLayer", json::field("layout"), json::field("manifest"));
  CacheLayer c;
  r.read_record(kRecord, [&](std::size_t i) {
    // The two fields differ in type (plain text, then a digest), so each index gets its own branch
    // rather than a pointer table.
    if (i == 0) c.layout = read_text(r);
    if (i == 1) c.manifest = read_digest(r);
  });
  return c;
}

WorldLayer read_world(json::Reader& r) {
  static constexpr auto kRecord =
      json::record("WorldLayer", json::field("fs"), json::field("env"), json::field("procs"));
  WorldLayer w;
  r.read_record(kRecord, [&](std::size_t i) {
    Digest* fields[] = {&w.fs, &w.env, &w.procs};
    *fields[i] = read_digest(r);
  });
  return w;
}

EffectsLayer read_effects(json::Reader& r) {
  static constexpr auto kRecord = json::record("EffectsLayer", json::field("ledger"));
  EffectsLayer e;
  // The record has one field, so the index is not needed.
  r.read_record(kRecord, [&](std::size_t) { e.ledger = read_digest(r); });
  return e;
}

TraceLayer read_trace(json::Reader& r) {
  static constexpr auto kRecord = json::record("TraceLayer", json::field("messages"));
  TraceLayer t;
  r.read_record(kRecord, [&](std::size_t) { t.messages = read_digest(r); });
  return t;
}

}  // namespace

// Keys are written in the same order as the record in read_manifest_json and nothing is sorted, so
// the bytes depend only on the field values; since the CID is the digest of these bytes, moving or
// renaming a key changes every image's CID.
void write_manifest(json::Writer& w, const Manifest& m) {
  w.begin_object();
  w.key("schema_version").u64(m.schema_version);
  w.key("media_type").string(m.media_type);
  w.key("agent").begin_object();
  w.key("kind").string(m.agent.kind);
  w.key("version").string(m.agent.version);
  w.key("fingerprint").string(m.agent.fingerprint);
  w.end_object();
  w.key("model").begin_object();
  w.key("base").string(m.model.base.str());
  w.key("diff").string(m.model.diff.str());
  w.end_object();
  w.key("cache").begin_object();
  w.key("layout").string(m.cache.layout);
  w.key("manifest").string(m.cache.manifest.str());
  w.end_object();
  w.key("world").begin_object();
  w.key("fs").string(m.world.fs.str());
  w.key("env").string(m.world.env.str());
  w.key("procs").string(m.world.procs.str());
  w.end_object();
  w.key("effects").begin_object().key("ledger").string(m.effects.ledger.str()).end_object();
  w.key("trace").begin_object().key("messages").string(m.trace.messages.str()).end_object();
  w.key("created_at").timestamp(m.created_at);
  w.key("parents").begin_array();
  for (const Digest& p : m.parents) w.string(p.str());
  w.end_array();
  w.end_object();
}

std::string manifest_to_json(const Manifest& m) {
  std::string out;
  // A size estimate so appends seldom reallocate: a manifest with 3 parents reserves 1264 bytes,
  // and the string still grows past that if needed.
  out.reserve(1024 + 80 * m.parents.size());
  json::Writer w(out);
  write_manifest(w, m);
  return out;
}

Manifest read_manifest_json(json::Reader& r) {
  // Only "parents" is declared defaulted; when it is absent, m.parents stays as
  // default-constructed, empty.
  static constexpr auto kRecord = json::record(
      "Manifest", json::field("schema_version"), json::field("media_type"), json::field("agent"),
      json::field("model"), json::field("cache"), json::field("world"), json::field("effects"),
      json::field("trace"), json::field("created_at"), json::defaulted("parents"));
  Manifest m;
  r.read_record(kRecord, [&](std::size_t i) {
    switch (i) {
      case 0:
        m.schema_version = r.read_u32();
        break;
      case 1:
        r.read_string(m.media_type);
        break;
      case 2:
        m.agent = read_agent(r);
        break;
      case 3:
        m.model = read_model(r);
        break;
      case 4:
        m.cache = read_cache(r);
        break;
      case 5:
        m.world = read_world(r);
        break;
      case 6:
        m.effects = read_effects(r);
        break;
      case 7:
        m.trace = read_trace(r);
        break;
      case 8:
        m.created_at = r.read_timestamp();
        break;
      case 9:
        // Appends in document order, so the parents keep their order from JSON to Manifest.
        r.read_seq([&] { m.parents.push_back(read_digest(r)); });
        break;
    }
  });
  return m;
}

Manifest parse_manifest(std::string_view bytes) {
  return json::read_document(bytes, read_manifest_json);
}

json::Value manifest_to_value(const Manifest& m) {
  // Builds an object whose members are all strings, each text turned into a json::Value as it is
  // placed.
  auto object = [](std::initializer_list<std::pair<const char*, std::string_view>> members) {
    json::Object o;
    for (const auto& [key, text] : members) o.emplace(key, json::Value(text));
    return json::Value(std::move(o));
  };
  json::Array parents;
  parents.reserve(m.parents.size());
  for (const Digest& p : m.parents) parents.emplace_back(p.str());
  json::Object o;
  o.emplace("schema_version", json::Value(m.schema_version));
  o.emplace("media_type", json::Value(m.media_type));
  o.emplace("agent", object({{"kind", m.agent.kind},
                             {"version", m.agent.version},
                             {"fingerprint", m.agent.fingerprint}}));
  o.emplace("model", object({{"base", m.model.base.str()}, {"diff", m.model.diff.str()}}));
  o.emplace("cache", object({{"layout", m.cache.layout}, {"manifest", m.cache.manifest.str()}}));
  o.emplace("world", object({{"fs", m.world.fs.str()},
                             {"env", m.world.env.str()},
                             {"procs", m.world.procs.str()}}));
  o.emplace("effects", object({{"ledger", m.effects.ledger.str()}}));
  o.emplace("trace", object({{"messages", m.trace.messages.str()}}));
  // Unlike write_manifest, which uses Writer::timestamp, the value holds created_at as its
  // format_rfc3339 text.
  o.emplace("created_at", json::Value(format_rfc3339(m.created_at)));
  o.emplace("parents", json::Value(std::move(parents)));
  return json::Value(std::move(o));
}

}  // namespace qn
