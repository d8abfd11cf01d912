// Nearest common ancestor of two images: a breadth-first search over the manifests' parents that
// runs from both images at once, one visit per side in turn.
//
// Thread safety: runs on the calling thread and only reads the store.
#pragma once

#include <exception>
#include <string>
#include <variant>

#include "core/digest.h"
#include "core/store.h"
#include "core/store_error.h"

namespace qn {

class AncestorError : public std::exception {
 public:
  enum class Kind { NoCommonAncestor, Octopus, Store };

  // "no common ancestor between <a> and <b>"
  static AncestorError no_common_ancestor(const Digest& a, const Digest& b);
  // "multi-parent (octopus) ancestor at <cid>; v1 merge supports at most 2 parents"
  static AncestorError octopus(const Digest& cid);
  // "store: " followed by the store error's display text.
  static AncestorError store(StoreError error);

  Kind kind() const noexcept { return kind_; }
  // Only for the Store case; nullptr otherwise.
  const StoreError* store_error() const noexcept { return std::get_if<StoreError>(&cause_); }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  AncestorError(Kind kind, std::string text, std::variant<std::monostate, StoreError> cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::variant<std::monostate, StoreError> cause_;
};

// The CID that both images descend from (an input itself when one descends from the other; A at
// once, without reading the store, when A equals B). Each side reads every manifest at most once.
// Throws AncestorError: Store when a visited manifest cannot be read, Octopus when one lists more
// than two parents, NoCommonAncestor when both searches run dry.
Digest find_common_ancestor(const QnStore& store, const Digest& a, const Digest& b);

}  // namespace qn
