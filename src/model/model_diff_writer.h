// Writes model deltas as canonical "model.diff.v1" documents.
#pragma once

#include <string>

#include "core/blob_store.h"
#include "core/digest.h"
#include "model/model_diff.h"

namespace qn {

// The canonical envelope bytes of a delta that is already canonical: compact, fields in declared
// order, "kind" first, f32 texts of the canonical writer, null for NaN and infinities.
std::string encode_model_diff(const ModelDiff& diff);

// Canonicalises the delta, puts its envelope bytes and returns their digest. A shape failure
// (StoreError integrity) is thrown before anything is stored; the store's errors pass unchanged.
Digest write_model_diff(BlobStore& store, ModelDiff diff);

}  // namespace qn
