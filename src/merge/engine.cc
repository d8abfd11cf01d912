/*
 * Drives the image merge. It finds the common ancestor, reads the three manifests, runs the four
 * layer merges, builds and stores the merged manifest, and turns the layer outcomes into per-layer
 * statuses. Errors come from two places and are kept apart. Anything thrown by the ancestor search
 * is wrapped as an Ancestor MergeError. A StoreError from any later step is wrapped as a Layer
 * MergeError. Layer results travel in LayerResults to merged_manifest and are then moved into the
 * returned report.
 */
#include "merge/engine.h"

#include <utility>

#include "core/manifest.h"
#include "core/manifest_io.h"
#include "core/timestamp.h"
#include "merge/effects.h"

namespace qn {

std::string_view layer_status_text(LayerStatus s) {
  switch (s) {
    case LayerStatus::clean:
      return "clean";
    case LayerStatus::conflicted:
      return "conflicted";
    case LayerStatus::skipped:
      return "skipped";
  }
  // Reached only for a value outside the enum, which is then shown as "clean".
  return "clean";
}

MergeError::MergeError(AncestorError e)
    : kind_(Kind::Ancestor), cause_(std::move(e)), text_("ancestor: ") {
  text_ += std::get<AncestorError>(cause_).what();
}

MergeError::MergeError(StoreError e) : kind_(Kind::Layer), cause_(std::move(e)), text_("layer: ") {
  text_ += std::get<StoreError>(cause_).what();
}

std::string_view short_fingerprint(std::string_view fingerprint) {
  if (fingerprint.size() <= 8) return fingerprint;
  size_t cut = 8;
  while (cut > 0 && (static_cast<unsigned char>(fingerprint[cut]) & 0xC0) == 0x80) --cut;
  return fingerprint.substr(0, cut);
}

namespace {

struct LayerResults {
  TraceMergeResult trace;
  WorldMergeResult world;
  Digest effects;
  ModelMergeResult model;
};

// A's fields throughout; B reaches the merged image only through the layer merges and its
// fingerprint. The ancestor is reported, not recorded.
Manifest merged_manifest(const Manifest& a, const Manifest& b, const Digest& a_cid,
                         const Digest& b_cid, const LayerResults& layers) {
  Manifest m;
  m.agent.kind = a.agent.kind;
  m.agent.version = a.agent.version;
  m.agent.fingerprint = "merge:";
  // For fingerprints "0123456789" and "ab" this yields "merge:01234567+ab".
  m.agent.fingerprint += short_fingerprint(a.agent.fingerprint);
  m.agent.fingerprint += '+';
  m.agent.fingerprint += short_fingerprint(b.agent.fingerprint);
  m.model.base = a.model.base;
  m.model.diff = layers.model.cid;
  m.cache = a.cache;
  m.world.fs = layers.world.cid;
  m.world.env = a.world.env;
  m.world.procs = a.world.procs;
  m.effects.ledger = layers.effects;
  m.trace.messages = layers.trace.cid;
  // Exactly two parents, so a later ancestor search through this image stays within its two-parent
  // limit.
  m.parents = {a_cid, b_cid};
  return m;
}

// The steps after the ancestor search, up to the stored manifest; every failure is a StoreError.
MergeReport merge_over(const QnStore& store, const Digest& a, const Digest& b, Digest ancestor,
                       TraceSummarizer& summarizer, const MergeOptions& options) {
  // The search's own reads are not reused: it only looked at parents.
  const Manifest ma = read_manifest(store, a);
  const Manifest mb = read_manifest(store, b);
  const Manifest mx = read_manifest(store, ancestor);
  BlobStore& cas = *store.cas;

  TraceMergeResult trace =
      merge_trace(cas, ma.trace.messages, mb.trace.messages, mx.trace.messages, summarizer);
  // Trace and world are three-way and take the ancestor's layer; the effects merge only records
  // its digest.
  WorldMergeResult world = merge_world(cas, ma.world.fs, mb.world.fs, mx.world.fs);
  Digest effects = merge_effects(cas, ma.effects.ledger, mb.effects.ledger, mx.effects.ledger,
                                 options.replay_with_new_key);
  // Two-way: the ancestor's model delta plays no part.
  ModelMergeResult model =
      merge_model(cas, ma.model.diff, mb.model.diff, options.alpha, options.dare_p, options.seed);
  LayerResults layers{std::move(trace), std::move(world), std::move(effects), std::move(model)};

  Manifest merged = merged_manifest(ma, mb, a, b, layers);
  // Stamped after every layer has succeeded, just before the manifest is stored.
  merged.created_at = Timestamp::now();
  Digest merged_cid = put_manifest(store, merged);

  // Trace and effects are always reported clean and no layer is ever marked skipped here. A model
  // merge that skipped one empty side still counts as clean, and overall is conflicted only
  // through world or model.
  const LayerStatus world_status =
      layers.world.conflicts.empty() ? LayerStatus::clean : LayerStatus::conflicted;
  const LayerStatus model_status =
      layers.model.conflicted ? LayerStatus::conflicted : LayerStatus::clean;
  const LayerStatus overall =
      world_status == LayerStatus::conflicted || model_status == LayerStatus::conflicted
          ? LayerStatus::conflicted
          : LayerStatus::clean;
  return MergeReport{
      .merged_cid = std::move(merged_cid),
      .ancestor = std::move(ancestor),
      .trace = std::move(layers.trace),
      .world = std::move(layers.world),
      .model = std::move(layers.model),
      .effects = std::move(layers.effects),
      .trace_status = LayerStatus::clean,
      .world_status = world_status,
      .effects_status = LayerStatus::clean,
      .model_status = model_status,
      .overall = overall,
  };
}

}  // namespace

MergeReport merge_images(const QnStore& store, const Digest& a, const Digest& b,
                         TraceSummarizer& summarizer, const MergeOptions& options) {
  Digest ancestor{std::string()};
  try {
    // A StoreError raised inside the search arrives already wrapped as AncestorError::store, so it
    // is reported with the Ancestor kind, not Layer.
    ancestor = find_common_ancestor(store, a, b);
  } catch (AncestorError& e) {
    throw MergeError(std::move(e));
  }
  try {
    return merge_over(store, a, b, std::move(ancestor), summarizer, options);
  } catch (StoreError& e) {
    throw MergeError(std::move(e));
  }
}

}  // namespace qn
