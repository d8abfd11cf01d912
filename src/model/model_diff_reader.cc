/*
 * Parses a model.diff.v1 JSON document into a ModelDiff. The envelope record yields the layout and
 * a kind-tagged payload, and read_payload hands that payload to one reader per kind. Each reader
 * fills a field through a callback keyed by that field's position in its json::record table.
 */
#include "model/model_diff_reader.h"

#include <string>
#include <utility>

#include "core/json/reader.h"
#include "core/json/stored_document.h"
#include "core/store_error.h"

namespace qn {
namespace {

// The field order in each table sets the index the read callbacks switch on, so moving a field
// here means changing its matching case.
constexpr auto kEnvelope = json::record("Envelope", json::field("layout"), json::field("diff"));
constexpr auto kLoraDelta = json::record("LoraDelta", json::field("adapters"));
constexpr auto kIa3Delta = json::record("IA3Delta", json::field("scaling"));
constexpr auto kFullDelta = json::record("FullDelta", json::field("params"));
constexpr auto kTttDelta = json::record("InPlaceTttDelta", json::field("steps"));
constexpr auto kLoraAdapter =
    json::record("LoraAdapter", json::field("layer_id"), json::field("matrix"), json::field("rank"),
                 json::field("in_dim"), json::field("out_dim"), json::field("a"), json::field("b"));
constexpr auto kTttStep = json::record("TttStep", json::field("step_id"), json::field("deltas"));

// A repeated key keeps its last value.
FloatMap read_float_map(json::Reader& r) {
  FloatMap map;
  r.read_map([&](std::string key) {
    std::vector<float> values;
    r.read_f32_seq(values);
    map.insert_or_assign(std::move(key), std::move(values));
  });
  return map;
}

LoraAdapter read_adapter(json::Reader& r) {
  LoraAdapter x;
  // Here i follows kLoraAdapter's order, from 0 for layer_id to 6 for b.
  r.read_record(kLoraAdapter, [&](std::size_t i) {
    switch (i) {
      case 0:
        x.layer_id = r.read_u32();
        break;
      case 1:
        r.read_string(x.matrix);
        break;
      case 2:
        x.rank = r.read_u32();
        break;
      case 3:
        x.in_dim = r.read_u32();
        break;
      case 4:
        x.out_dim = r.read_u32();
        break;
      case 5:
        r.read_f32_seq(x.a);
        break;
      case 6:
        r.read_f32_seq(x.b);
        break;
    }
  });
  return x;
}

TttStep read_step(json::Reader& r) {
  TttStep step;
  r.read_record(kTttStep, [&](std::size_t i) {
    if (i == 0) {
      step.step_id = r.read_u32();
    } else {
      step.deltas = read_float_map(r);
    }
  });
  return step;
}

ModelDiff read_payload(std::size_t kind, json::Reader& r) {
  // The kind is the tag's position in kModelDiffKindTags, whose order matches the enumeration, so
  // "lora" at 0 becomes Lora.
  switch (static_cast<ModelDiffKind>(kind)) {
    case ModelDiffKind::Lora: {
      LoraDelta d;
      // Each kind's record has a single field, so the index is not needed.
      r.read_record(kLoraDelta, [&](std::size_t) {
        r.read_seq([&] { d.adapters.push_back(read_adapter(r)); });
      });
      return d;
    }
    case ModelDiffKind::Ia3: {
      IA3Delta d;
      r.read_record(kIa3Delta, [&](std::size_t) {
        r.read_map([&](std::string layer) {
          // A layer named twice keeps its last matrix map, the same way float maps treat a
          // repeated key.
          d.scaling.insert_or_assign(std::move(layer), read_float_map(r));
        });
      });
      return d;
    }
    case ModelDiffKind::Full: {
      FullDelta d;
      r.read_record(kFullDelta, [&](std::size_t) { d.params = read_float_map(r); });
      return d;
    }
    case ModelDiffKind::InPlaceTtt:
      // Breaking out here instead of returning lets the code after the switch handle InPlaceTtt
      // and any kind value outside the enumeration, so every path returns.
      break;
  }
  InPlaceTttDelta d;
  r.read_record(kTttDelta,
                [&](std::size_t) { r.read_seq([&] { d.steps.push_back(read_step(r)); }); });
  return d;
}

Envelope read_envelope(json::Reader& r) {
  Envelope env;
  r.read_record(kEnvelope, [&](std::size_t i) {
    if (i == 0) {
      r.read_string(env.layout);
      return;
    }
    // The kind may come last, so the payload is read only once the whole value was checked.
    r.read_tagged(
        "kind", kModelDiffKindTags, "internally tagged enum ModelDiff",
        [&](std::size_t kind, json::Reader& content) { env.diff = read_payload(kind, content); });
  });
  return env;
}

}  // namespace

ModelDiff decode_model_diff(std::string_view bytes) {
  // The layout is checked only after read_stored returns, so a malformed document reports its
  // parse error even when its layout is also wrong.
  Envelope env = json::read_stored([&] { return json::read_document(bytes, read_envelope); });
  if (env.layout != kModelDiffLayout) {
    throw StoreError::integrity("expected layout model.diff.v1, got " + env.layout);
  }
  return std::move(env.diff);
}

ModelDiff read_model_diff(BlobStore& store, const Digest& digest) {
  return decode_model_diff(store.get(digest));
}

}  // namespace qn
