/*
 * Merges two model-delta documents. Both are read; emptiness decides first and kind second.
 * Same-kind content is then combined per entry: LoRA adapters by (layer_id, matrix), IA3 scaling
 * vectors by layer then matrix, and full parameters by name. Every shared pair goes through
 * merge_pair, and an entry present on one side only is copied unchanged. In-place-ttt steps are
 * concatenated and sorted instead. A shape or length mismatch throws an integrity StoreError
 * before write_model_diff runs, so nothing is stored. for_each_union supplies the ordered walk
 * over two sorted maps that every keyed merge uses.
 */
#include "merge/model.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "core/store_error.h"
#include "model/arithmetic.h"
#include "model/model_diff_canonical.h"
#include "model/model_diff_reader.h"
#include "model/model_diff_writer.h"

namespace qn {
namespace {

// TIES drops the smallest fifth of each vector's magnitudes.
constexpr double kKeepTop = 0.2;
// " ≠ " (U+2260) in UTF-8.
constexpr char kNotEqual[] = " \xE2\x89\xA0 ";

std::vector<float> merge_pair(const std::vector<float>& x, const std::vector<float>& y, float alpha,
                              double dare_p, std::uint64_t seed_x, std::uint64_t seed_y) {
  // Each side goes through dare with its own seed, so the two sides do not share one random
  // pattern. The two results are then combined by ties_merge with kKeepTop and alpha.
  const std::vector<float> dx = dare(x, dare_p, seed_x);
  const std::vector<float> dy = dare(y, dare_p, seed_y);
  const std::array<std::span<const float>, 2> views{dx, dy};
  return ties_merge(views, kKeepTop, alpha);
}

// Calls visit(key, a_value, b_value) for the union of both maps' keys in key order; a side that
// lacks the key passes nullptr.
template <typename Map, typename Visit>
void for_each_union(const Map& a, const Map& b, Visit&& visit) {
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    // A two-pointer walk over sorted keys. For keys {1, 3} in a and {2, 3} in b, it visits 1 (a
    // only), 2 (b only), then 3 (both), and each key is visited once.
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      visit(ia->first, &ia->second, nullptr);
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      visit(ib->first, nullptr, &ib->second);
      ++ib;
    } else {
      visit(ia->first, &ia->second, &ib->second);
      ++ia;
      ++ib;
    }
  }
}

std::string shape_text(const LoraAdapter& x) {
  // For example, rank 8, in_dim 16 and out_dim 32 give "(8/16/32)".
  return "(" + std::to_string(x.rank) + "/" + std::to_string(x.in_dim) + "/" +
         std::to_string(x.out_dim) + ")";
}

LoraAdapter merge_adapter(const LoraAdapter& a, const LoraAdapter& b, float alpha, double dare_p,
                          std::uint64_t seed) {
  // All three dimensions must match. The error names A's layer and matrix, which equal B's because
  // the two adapters were paired by that key.
  if (a.rank != b.rank || a.in_dim != b.in_dim || a.out_dim != b.out_dim) {
    throw StoreError::integrity("LoRA shape mismatch on layer " + std::to_string(a.layer_id) +
                                " matrix " + a.matrix + ": A=" + shape_text(a) +
                                " B=" + shape_text(b));
  }
  LoraAdapter out{a.layer_id, a.matrix, a.rank, a.in_dim, a.out_dim, {}, {}};
  // The a matrices get seed and seed+1, and the b matrices seed+2 and seed+3. merge_lora passes
  // the same seed for every shared adapter, so each adapter reuses these four seeds.
  out.a = merge_pair(a.a, b.a, alpha, dare_p, seed, seed + 1);
  out.b = merge_pair(a.b, b.b, alpha, dare_p, seed + 2, seed + 3);
  return out;
}

ModelDiff merge_same_kind(ModelDiff& a, ModelDiff& b, float alpha, double dare_p,
                          std::uint64_t seed) {
  // Called only once both kinds match, so std::get on B selects the same alternative as on A.
  switch (kind_of(a)) {
    case ModelDiffKind::Lora:
      return LoraDelta{merge_lora(std::get<LoraDelta>(a).adapters, std::get<LoraDelta>(b).adapters,
                                  alpha, dare_p, seed)};
    case ModelDiffKind::Ia3:
      return IA3Delta{merge_ia3(std::get<IA3Delta>(a).scaling, std::get<IA3Delta>(b).scaling, alpha,
                                dare_p, seed)};
    case ModelDiffKind::Full:
      return FullDelta{merge_full(std::get<FullDelta>(a).params, std::get<FullDelta>(b).params,
                                  alpha, dare_p, seed)};
    case ModelDiffKind::InPlaceTtt:
      break;
  }
  // Steps are concatenated, A's first, and ordered stably by step_id: nothing is deduplicated.
  auto& steps = std::get<InPlaceTttDelta>(a).steps;
  auto& more = std::get<InPlaceTttDelta>(b).steps;
  // B's steps are moved out, which is why both documents are taken by non-const reference. A is
  // then moved out as the result.
  steps.insert(steps.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  sort_steps(steps);
  return std::move(a);
}

}  // namespace

std::vector<LoraAdapter> merge_lora(const std::vector<LoraAdapter>& a,
                                    const std::vector<LoraAdapter>& b, float alpha, double dare_p,
                                    std::uint64_t seed) {
  using Key = std::pair<std::uint32_t, std::string_view>;
  std::map<Key, const LoraAdapter*> index_a, index_b;
  // operator[] overwrites, so a later adapter with the same key replaces an earlier one from that
  // side.
  for (const auto& x : a) index_a[Key{x.layer_id, x.matrix}] = &x;
  for (const auto& x : b) index_b[Key{x.layer_id, x.matrix}] = &x;

  std::vector<LoraAdapter> out;
  for_each_union(index_a, index_b,
                 [&](const Key&, const LoraAdapter* const* x, const LoraAdapter* const* y) {
                   if (x && y) {
                     out.push_back(merge_adapter(**x, **y, alpha, dare_p, seed));
                   } else {
                     // An adapter present on one side only is copied whole, with no dare or ties
                     // applied.
                     out.push_back(x ? **x : **y);
                   }
                 });
  return out;
}

std::map<std::string, FloatMap> merge_ia3(const std::map<std::string, FloatMap>& a,
                                          const std::map<std::string, FloatMap>& b, float alpha,
                                          double dare_p, std::uint64_t seed) {
  // Used as the matrix map for a layer that one side lacks, so the inner walk copies the other
  // side's matrices unchanged.
  static const FloatMap kNoMatrices;
  std::uint64_t k = 0;
  std::map<std::string, FloatMap> out;
  for_each_union(a, b, [&](const std::string& layer, const FloatMap* la, const FloatMap* lb) {
    FloatMap& merged = out[layer];
    for_each_union(
        la ? *la : kNoMatrices, lb ? *lb : kNoMatrices,
        [&](const std::string& matrix, const std::vector<float>* x, const std::vector<float>* y) {
          if (!x || !y) {
            merged.emplace(matrix, x ? *x : *y);
            return;
          }
          if (x->size() != y->size()) {
            throw StoreError::integrity("IA3 layer " + layer + " matrix " + matrix +
                                        ": len mismatch " + std::to_string(x->size()) + kNotEqual +
                                        std::to_string(y->size()));
          }
          merged.emplace(matrix, merge_pair(*x, *y, alpha, dare_p, seed + k, seed + k + 1));
          // k counts only shared pairs, across all layers. Shared pairs ("0","q") then ("1","v")
          // get seeds seed, seed+1 and then seed+2, seed+3.
          k += 2;
        });
  });
  return out;
}

FloatMap merge_full(const FloatMap& a, const FloatMap& b, float alpha, double dare_p,
                    std::uint64_t seed) {
  // i counts every name in the union, unshared ones included, so a parameter's seeds depend on its
  // position among all names.
  std::uint64_t i = 0;
  FloatMap out;
  for_each_union(
      a, b, [&](const std::string& name, const std::vector<float>* x, const std::vector<float>* y) {
        if (!x || !y) {
          out.emplace(name, x ? *x : *y);
        } else if (x->size() != y->size()) {
          throw StoreError::integrity("Full param " + name + ": A.len " +
                                      std::to_string(x->size()) + kNotEqual + "B.len " +
                                      std::to_string(y->size()));
        } else {
          // At position i = 3, A gets seed+3 and B gets seed+252 (3 XOR 0xFF = 0xFC). Unsigned
          // addition wraps instead of overflowing.
          out.emplace(name, merge_pair(*x, *y, alpha, dare_p, seed + i, seed + (i ^ 0xFF)));
        }
        ++i;
      });
  return out;
}

ModelMergeResult merge_model(BlobStore& store, const Digest& a_diff, const Digest& b_diff,
                             float alpha, double dare_p, std::uint64_t seed) {
  ModelDiff a = read_model_diff(store, a_diff);
  ModelDiff b = read_model_diff(store, b_diff);

  bool skipped = false, applied = false, conflicted = false;
  ModelDiff chosen;
  // Emptiness decides before kinds are compared: an empty side never conflicts.
  if (is_empty(a) || is_empty(b)) {
    skipped = true;
    // B is kept only when A alone is empty. When both are empty, or only B is, A's document is
    // kept.
    chosen = is_empty(a) && !is_empty(b) ? std::move(b) : std::move(a);
  } else if (kind_of(a) != kind_of(b)) {
    conflicted = true;
    chosen = std::move(a);
  } else {
    // In-place-ttt steps are merged too, yet they do not count as task arithmetic.
    applied = kind_of(a) != ModelDiffKind::InPlaceTtt;
    chosen = merge_same_kind(a, b, alpha, dare_p, seed);
  }
  // Written in every branch, including the ones that keep a side unchanged, so the result always
  // names a stored document.
  Digest cid = write_model_diff(store, std::move(chosen));
  return ModelMergeResult{std::move(cid), skipped, applied, conflicted};
}

}  // namespace qn
