/*
 * Reports whether a model delta holds nothing by visiting its active alternative and testing that
 * kind's one collection.
 */
#include "model/model_diff.h"

namespace qn {

bool is_empty(const ModelDiff& diff) {
  struct {
    bool operator()(const LoraDelta& d) const { return d.adapters.empty(); }
    bool operator()(const IA3Delta& d) const { return d.scaling.empty(); }
    bool operator()(const FullDelta& d) const { return d.params.empty(); }
    bool operator()(const InPlaceTttDelta& d) const { return d.steps.empty(); }
  } visitor;
  return std::visit(visitor, diff);
}

}  // namespace qn
