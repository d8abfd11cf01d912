/*
 * Serialises a model delta as a model.diff.v1 JSON envelope whose diff object starts with the kind
 * tag and continues with the fields written by the write_payload overload that std::visit picks.
 */
#include "model/model_diff_writer.h"

#include <utility>

#include "core/json/writer.h"
#include "model/model_diff_canonical.h"

namespace qn {
namespace {

void write_float_map(json::Writer& w, const FloatMap& map) {
  w.begin_object();
  // FloatMap is a std::map, so the keys come out in byte order with no sort.
  for (const auto& [name, values] : map) w.key(name).f32_array(values);
  w.end_object();
}

void write_payload(json::Writer& w, const LoraDelta& d) {
  w.key("adapters").begin_array();
  for (const LoraAdapter& x : d.adapters) {
    w.begin_object();
    // The 32-bit fields are written through u64, which widens them without loss.
    w.key("layer_id").u64(x.layer_id);
    w.key("matrix").string(x.matrix);
    w.key("rank").u64(x.rank);
    w.key("in_dim").u64(x.in_dim);
    w.key("out_dim").u64(x.out_dim);
    w.key("a").f32_array(x.a);
    w.key("b").f32_array(x.b);
    w.end_object();
  }
  w.end_array();
}

void write_payload(json::Writer& w, const IA3Delta& d) {
  w.key("scaling").begin_object();
  for (const auto& [layer, matrices] : d.scaling) {
    w.key(layer);
    write_float_map(w, matrices);
  }
  w.end_object();
}

void write_payload(json::Writer& w, const FullDelta& d) {
  w.key("params");
  write_float_map(w, d.params);
}

void write_payload(json::Writer& w, const InPlaceTttDelta& d) {
  w.key("steps").begin_array();
  for (const TttStep& step : d.steps) {
    w.begin_object();
    w.key("step_id").u64(step.step_id);
    w.key("deltas");
    write_float_map(w, step.deltas);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string encode_model_diff(const ModelDiff& diff) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("layout").string(kModelDiffLayout);
  w.key("diff").begin_object();
  // The kind is written before the payload's fields inside the same diff object, which is the
  // internally tagged form the reader expects.
  w.key("kind").string(kind_tag(kind_of(diff)));
  std::visit([&](const auto& payload) { write_payload(w, payload); }, diff);
  w.end_object();
  w.end_object();
  return out;
}

// The diff is taken by value, so canonicalising reorders this copy and not the caller's, and a
// validation failure throws before anything is put.
Digest write_model_diff(BlobStore& store, ModelDiff diff) {
  canonicalize_model_diff(diff);
  return store.put(encode_model_diff(diff));
}

}  // namespace qn
