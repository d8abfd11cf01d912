// The image merge: B merged into A over their nearest common ancestor, layer by layer (trace,
// world, effects, model), stored as a new image whose parents are A and B.
//
// Thread safety: runs on the calling thread, one step after another; the store and the summariser
// state their own rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/store.h"
#include "core/store_error.h"
#include "effects/ledger.h"
#include "merge/ancestor.h"
#include "merge/model.h"
#include "merge/trace.h"
#include "merge/world.h"

namespace qn {

// Handed on unchecked: the model merge and its arithmetic judge the values.
struct MergeOptions {
  std::vector<SideEffectClass> replay_with_new_key;  // recorded by the effects merge
  double dare_p = 0.7;
  uint64_t seed = 0;
  float alpha = 0.5f;
};

enum class LayerStatus : uint8_t { clean, conflicted, skipped };

// "clean", "conflicted" or "skipped".
std::string_view layer_status_text(LayerStatus s);

struct MergeReport {
  Digest merged_cid{std::string()};
  Digest ancestor{std::string()};
  TraceMergeResult trace;
  WorldMergeResult world;
  ModelMergeResult model;
  Digest effects{std::string()};  // the MergedEffects record
  LayerStatus trace_status = LayerStatus::clean;
  LayerStatus world_status = LayerStatus::clean;
  LayerStatus effects_status = LayerStatus::clean;
  LayerStatus model_status = LayerStatus::clean;
  LayerStatus overall = LayerStatus::clean;
};

// The merge's one error: the ancestor search's error ("ancestor: ...") or the store error of any
// later step ("layer: ...").
class MergeError : public std::exception {
 public:
  enum class Kind { Ancestor, Layer };

  explicit MergeError(AncestorError e);
  explicit MergeError(StoreError e);

  Kind kind() const noexcept { return kind_; }
  const AncestorError* ancestor_error() const noexcept {
    return std::get_if<AncestorError>(&cause_);
  }
  const StoreError* layer_error() const noexcept { return std::get_if<StoreError>(&cause_); }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Kind kind_;
  std::variant<AncestorError, StoreError> cause_;
  std::string text_;
};

// The longest prefix of at most 8 bytes that ends on a UTF-8 character boundary.
std::string_view short_fingerprint(std::string_view fingerprint);

// Finds the ancestor, reads the three manifests (A, B, then X), merges trace, world, effects and
// model in this order, and stores the merged manifest (A's fields, the merged layers, "merge:" and
// both short fingerprints, parents A then B, created now). Throws MergeError; blobs that layers
// stored before a later step failed stay in the store, and no manifest is stored then.
MergeReport merge_images(const QnStore& store, const Digest& a, const Digest& b,
                         TraceSummarizer& summarizer, const MergeOptions& options);

}  // namespace qn
