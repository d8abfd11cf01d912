// The world layer of a merge: the filesystem trees of A and B merged path by path over their
// ancestor's. A path both sides changed differently becomes a conflict-marker file.
//
// Known limit: a path that is a directory on one side and a file on the other becomes a marker
// file while the directory side's entries below it stay in the tree, so such a merged tree cannot
// be checked out.
//
// Thread safety: runs on the calling thread and shares nothing but the blob store, whose own
// rule applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"

namespace qn {

struct WorldConflict {
  std::string path;
  // A side's blob at the path, or the digest of zero bytes when it has no entry or no blob there.
  Digest a_digest{std::string()};
  Digest b_digest{std::string()};
  // The ancestor's blob at the path; absent when it has no entry or no blob there.
  std::optional<Digest> x_digest;
  friend bool operator==(const WorldConflict&, const WorldConflict&) = default;
};

struct WorldMergeResult {
  Digest cid{std::string()};
  std::vector<WorldConflict> conflicts;  // in byte order of their paths
  // Paths settled without a conflict (a path deleted on both sides is not counted).
  uint32_t clean_paths = 0;
};

// The text standing for a blob in a marker file: the bytes themselves when they are valid UTF-8,
// else "<binary: N bytes>".
std::string render_blob_text(std::string_view bytes);

// "<<<<<<< A\n" a "\n=======\n" b "\n>>>>>>> B\n": 30 bytes more than the two texts.
std::string conflict_marker_text(std::string_view a_text, std::string_view b_text);

// Reads A's, B's and the ancestor's trees (in that order) and settles each path of their union in
// byte order of the path text. Reads no blob but those of paths both sides changed differently;
// marker blobs are stored as their paths come up, then the merged tree. Throws StoreError as
// reading a tree, getting or putting a blob reports it; markers already stored stay stored.
WorldMergeResult merge_world(BlobStore& store, const Digest& a_tree, const Digest& b_tree,
                             const Digest& ancestor_tree);

}  // namespace qn
