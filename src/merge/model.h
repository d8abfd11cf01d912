// Two-way merge of the model layer: both sides' model deltas are combined by kind with task
// arithmetic (DARE on each side's tensor, then TIES over the pair); in-place-ttt steps are
// concatenated instead.
//
// Thread safety: runs on the calling thread and shares nothing but the blob store, whose own
// rule applies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "model/model_diff.h"

namespace qn {

struct ModelMergeResult {
  // The stored merged (or kept) model-delta document.
  Digest cid;
  // One side was empty and a document was stored unchanged in content.
  bool skipped = false;
  // Both sides held content of one kind other than in-place-ttt and were merged by kind.
  bool applied_task_arithmetic = false;
  // Both sides held content of different kinds and A's document was kept.
  bool conflicted = false;
};

// Reads A's then B's delta, decides by emptiness first and by kind second, and stores the chosen
// or merged document with write_model_diff. Throws StoreError; a failure stores nothing.
ModelMergeResult merge_model(BlobStore& store, const Digest& a_diff, const Digest& b_diff,
                             float alpha, double dare_p, std::uint64_t seed);

// Adapters keyed by (layer_id, matrix), a later duplicate within one side winning; the result
// is in key order. Shared keys must agree in shape and get the seeds seed..seed+3.
std::vector<LoraAdapter> merge_lora(const std::vector<LoraAdapter>& a,
                                    const std::vector<LoraAdapter>& b, float alpha, double dare_p,
                                    std::uint64_t seed);

// The n-th shared (layer, matrix) vector pair, in key order over all layers, gets the seeds
// seed+2n and seed+2n+1.
std::map<std::string, FloatMap> merge_ia3(const std::map<std::string, FloatMap>& a,
                                          const std::map<std::string, FloatMap>& b, float alpha,
                                          double dare_p, std::uint64_t seed);

// The parameter at position i of the union of names gets the seeds seed+i (A) and
// seed+(i XOR 0xFF) (B).
FloatMap merge_full(const FloatMap& a, const FloatMap& b, float alpha, double dare_p,
                    std::uint64_t seed);

}  // namespace qn
