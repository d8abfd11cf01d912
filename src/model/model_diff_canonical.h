// Canonical order and the shape rule of model deltas, applied before a delta is written.
#pragma once

#include <vector>

#include "model/model_diff.h"

namespace qn {

// Throws StoreError (integrity) unless `a` holds rank*in_dim values and `b` out_dim*rank, the
// products taken in 64 bits so that they cannot wrap. The `a` check comes first.
void validate_lora_adapter(const LoraAdapter& adapter);

// Sorts adapters stably by (layer_id, matrix bytes) and then validates them in that order, the
// first failure being thrown; sorts in-place-ttt steps stably by step_id. Maps are already in
// order. On a validation failure the delta is left sorted.
void canonicalize_model_diff(ModelDiff& diff);

// The stable ascending step_id order that canonicalisation and the step concatenation share.
void sort_steps(std::vector<TttStep>& steps);

}  // namespace qn
