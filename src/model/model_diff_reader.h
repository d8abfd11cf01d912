// Reads "model.diff.v1" documents back into model deltas.
#pragma once

#include <string_view>

#include "core/blob_store.h"
#include "core/digest.h"
#include "model/model_diff.h"

namespace qn {

// Parses envelope bytes into the delta they hold, exactly as stored (no reordering, no shape
// check). Throws StoreError::manifest with the JSON reader's message and position, or
// StoreError::integrity for a layout other than "model.diff.v1" (tested after the whole document
// was read).
ModelDiff decode_model_diff(std::string_view bytes);

// Gets the blob and decodes it; the store's errors pass unchanged.
ModelDiff read_model_diff(BlobStore& store, const Digest& digest);

}  // namespace qn
