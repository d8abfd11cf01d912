/*
 * Puts model deltas into the order they are written in and checks adapter shapes. Adapters are
 * sorted by layer and then matrix and are validated only after that, so the first error thrown is
 * the first bad adapter in sorted order. Steps are sorted by id, and the other kinds pass through
 * untouched.
 */
#include "model/model_diff_canonical.h"

#include <algorithm>
#include <string>

#include "core/store_error.h"

namespace qn {
namespace {

// Throws the integrity error, which names the adapter by layer and matrix and gives the vector's
// actual length beside the expected product.
void fail_length(const LoraAdapter& adapter, const char* vector_name, std::size_t count,
                 const char* product_name, std::uint64_t product) {
  // U+2260 (not equal) and U+00B7 (middle dot) spelt out as UTF-8.
  throw StoreError::integrity("LoraAdapter L" + std::to_string(adapter.layer_id) + "/" +
                              adapter.matrix + ": " + vector_name + ".len " +
                              std::to_string(count) + " \xE2\x89\xA0 " + product_name + " " +
                              std::to_string(product));
}

}  // namespace

void validate_lora_adapter(const LoraAdapter& adapter) {
  // Widening one factor before multiplying keeps rank 65536 times in_dim 65536 (2^32) from
  // wrapping to 0.
  const std::uint64_t a_len = std::uint64_t{adapter.rank} * adapter.in_dim;
  if (adapter.a.size() != a_len) {
    fail_length(adapter, "a", adapter.a.size(), "rank\xC2\xB7in_dim", a_len);
  }
  const std::uint64_t b_len = std::uint64_t{adapter.out_dim} * adapter.rank;
  if (adapter.b.size() != b_len) {
    fail_length(adapter, "b", adapter.b.size(), "out_dim\xC2\xB7rank", b_len);
  }
}

void sort_steps(std::vector<TttStep>& steps) {
  std::stable_sort(steps.begin(), steps.end(),
                   [](const TttStep& x, const TttStep& y) { return x.step_id < y.step_id; });
}

void canonicalize_model_diff(ModelDiff& diff) {
  if (auto* lora = std::get_if<LoraDelta>(&diff)) {
    // The sort is stable, so adapters with equal layer and matrix keep their stored order.
    std::stable_sort(lora->adapters.begin(), lora->adapters.end(),
                     [](const LoraAdapter& x, const LoraAdapter& y) {
                       if (x.layer_id != y.layer_id) return x.layer_id < y.layer_id;
                       return x.matrix < y.matrix;
                     });
    for (const auto& adapter : lora->adapters) validate_lora_adapter(adapter);
  } else if (auto* ttt = std::get_if<InPlaceTttDelta>(&diff)) {
    sort_steps(ttt->steps);
  }
}

}  // namespace qn
