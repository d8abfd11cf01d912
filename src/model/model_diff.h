// The model-delta records: the change an agent made to its base model, in one of four kinds,
// stored as a "model.diff.v1" envelope.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qn {

// std::string orders its keys by unsigned bytes with a prefix first, which is the order every
// stored map is written in.
using FloatMap = std::map<std::string, std::vector<float>>;

// One low-rank adapter of one weight matrix; `a` should hold rank*in_dim values and `b`
// out_dim*rank (validate_lora_adapter checks it, the reader does not).
struct LoraAdapter {
  std::uint32_t layer_id = 0;
  std::string matrix;
  std::uint32_t rank = 0;
  std::uint32_t in_dim = 0;
  std::uint32_t out_dim = 0;
  std::vector<float> a;
  std::vector<float> b;

  friend bool operator==(const LoraAdapter&, const LoraAdapter&) = default;
};

struct TttStep {
  std::uint32_t step_id = 0;
  FloatMap deltas;

  friend bool operator==(const TttStep&, const TttStep&) = default;
};

struct LoraDelta {
  std::vector<LoraAdapter> adapters;
  friend bool operator==(const LoraDelta&, const LoraDelta&) = default;
};

// Layer name -> matrix name -> scaling vector.
struct IA3Delta {
  std::map<std::string, FloatMap> scaling;
  friend bool operator==(const IA3Delta&, const IA3Delta&) = default;
};

struct FullDelta {
  FloatMap params;
  friend bool operator==(const FullDelta&, const FullDelta&) = default;
};

struct InPlaceTttDelta {
  std::vector<TttStep> steps;
  friend bool operator==(const InPlaceTttDelta&, const InPlaceTttDelta&) = default;
};

// The alternatives stand in the kinds' declared order, so index() is the kind.
using ModelDiff = std::variant<LoraDelta, IA3Delta, FullDelta, InPlaceTttDelta>;

enum class ModelDiffKind { Lora, Ia3, Full, InPlaceTtt };

// The tag texts written under "kind", in the enumeration's order.
inline constexpr std::array<std::string_view, 4> kModelDiffKindTags = {"lora", "ia3", "full",
                                                                       "in-place-ttt"};

inline constexpr std::string_view kModelDiffLayout = "model.diff.v1";

struct Envelope {
  std::string layout;
  ModelDiff diff;
};

inline ModelDiffKind kind_of(const ModelDiff& diff) {
  return static_cast<ModelDiffKind>(diff.index());
}

inline std::string_view kind_tag(ModelDiffKind kind) {
  return kModelDiffKindTags[static_cast<size_t>(kind)];
}

// True when the kind's one collection has no entries (an adapter of rank 0 or a step without
// deltas still counts as content).
bool is_empty(const ModelDiff& diff);

}  // namespace qn
