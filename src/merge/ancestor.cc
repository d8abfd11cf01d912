#include "merge/ancestor.h"

#include <deque>
#include <optional>
#include <unordered_set>

#include "core/manifest_io.h"

namespace qn {

AncestorError AncestorError::no_common_ancestor(const Digest& a, const Digest& b) {
  return AncestorError(Kind::NoCommonAncestor,
                       "no common ancestor between " + a.str() + " and " + b.str(), {});
}

AncestorError AncestorError::octopus(const Digest& cid) {
  return AncestorError(
      Kind::Octopus,
      "multi-parent (octopus) ancestor at " + cid.str() + "; v1 merge supports at most 2 parents",
      {});
}

AncestorError AncestorError::store(StoreError error) {
  std::string text = std::string("store: ") + error.what();
  return AncestorError(Kind::Store, std::move(text), std::move(error));
}

namespace {

// One direction of the search. The seen set starts with the side's input, so an input that is a
// parent of a node visited on the other side is found.
struct Side {
  explicit Side(const Digest& start) : queue{start}, seen{start.str()} {}

  std::deque<Digest> queue;
  std::unordered_set<std::string> seen;
};

// Visits the node at the front of `self`'s queue; returns the first of its parents that `other`
// has seen.
std::optional<Digest> visit(const QnStore& store, Side& self, const Side& other) {
  const Digest node = std::move(self.queue.front());
  self.queue.pop_front();
  Manifest m;
  try {
    m = read_manifest(store, node);
  } catch (StoreError& e) {
    throw AncestorError::store(std::move(e));
  }
  // Checked before any parent is looked at, so an octopus fails even beside a common ancestor.
  if (m.parents.size() > 2) throw AncestorError::octopus(node);
  for (Digest& parent : m.parents) {
    if (other.seen.contains(parent.str())) return std::move(parent);
    if (self.seen.insert(parent.str()).second) self.queue.push_back(std::move(parent));
  }
  return std::nullopt;
}

}  // namespace

Digest find_common_ancestor(const QnStore& store, const Digest& a, const Digest& b) {
  if (a == b) return a;
  Side side_a(a);
  Side side_b(b);
  // Side A visits first in every pass, so it wins when both could finish in the same pass.
  for (;;) {
    if (!side_a.queue.empty()) {
      if (auto found = visit(store, side_a, side_b)) return std::move(*found);
    }
    if (!side_b.queue.empty()) {
      if (auto found = visit(store, side_b, side_a)) return std::move(*found);
    }
    if (side_a.queue.empty() && side_b.queue.empty()) {
      throw AncestorError::no_common_ancestor(a, b);
    }
  }
}

}  // namespace qn
