// The image manifest: the record that names an image's layer blobs and its parent images, and its
// canonical JSON. The CID of an image is the Digest of these JSON bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/timestamp.h"

namespace qn {

inline constexpr uint32_t kManifestSchemaVersion = 1;
inline constexpr std::string_view kManifestMediaType = "application/vnd.quillon.image.v1+json";

// Digest fields hold whatever text was read: the reader checks neither form nor existence.
struct AgentInfo {
  std::string kind;
  std::string version;
  std::string fingerprint;
  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

struct ModelLayer {
  Digest base{std::string()};
  Digest diff{std::string()};
  friend bool operator==(const ModelLayer&, const ModelLayer&) = default;
};

struct CacheLayer {
  std::string layout;
  Digest manifest{std::string()};
  friend bool operator==(const CacheLayer&, const CacheLayer&) = default;
};

struct WorldLayer {
  Digest fs{std::string()};
  Digest env{std::string()};
  Digest procs{std::string()};
  friend bool operator==(const WorldLayer&, const WorldLayer&) = default;
};

struct EffectsLayer {
  Digest ledger{std::string()};
  friend bool operator==(const EffectsLayer&, const EffectsLayer&) = default;
};

struct TraceLayer {
  Digest messages{std::string()};
  friend bool operator==(const TraceLayer&, const TraceLayer&) = default;
};

struct Manifest {
  uint32_t schema_version = kManifestSchemaVersion;
  std::string media_type{kManifestMediaType};
  AgentInfo agent;
  ModelLayer model;
  CacheLayer cache;
  WorldLayer world;
  EffectsLayer effects;
  TraceLayer trace;
  Timestamp created_at;
  std::vector<Digest> parents;  // in order; may be missing when read (then empty)
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The canonical JSON: one compact object, every field written in declared order.
void write_manifest(json::Writer& w, const Manifest& m);
std::string manifest_to_json(const Manifest& m);

// Reads a manifest in object or array form (layers likewise). Throws json::Error.
Manifest read_manifest_json(json::Reader& r);
// A whole document: only whitespace may follow the manifest. Throws json::Error.
Manifest parse_manifest(std::string_view bytes);

// The manifest as a generic value (objects sorted by key, `created_at` as its canonical text,
// digests as their texts).
json::Value manifest_to_value(const Manifest& m);

}  // namespace qn
