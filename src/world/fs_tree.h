// The filesystem tree document ("fs.tree.v1"): records, wire form, store and load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"

namespace qn {

enum class FsEntryKind { file, dir, symlink };

// The kinds' texts, in the enumeration's order: written and read from this one table.
inline constexpr std::array<std::string_view, 3> kFsEntryKindNames = {"file", "dir", "symlink"};

inline std::string_view fs_entry_kind_name(FsEntryKind kind) {
  return kFsEntryKindNames[static_cast<size_t>(kind)];
}

struct FsTreeEntry {
  // Names below the captured directory joined by "/", no leading "/".
  std::string path;
  // Four octal digits of the permission, set-id and sticky bits ("0644").
  std::string mode;
  uint64_t size = 0;
  FsEntryKind kind = FsEntryKind::file;
  std::optional<Digest> blob;
  std::optional<std::string> link_target;

  friend bool operator==(const FsTreeEntry&, const FsTreeEntry&) = default;
};

inline constexpr std::string_view kFsTreeKind = "fs.tree.v1";

struct FsTree {
  std::string kind{kFsTreeKind};
  std::vector<FsTreeEntry> entries;

  friend bool operator==(const FsTree&, const FsTree&) = default;
};

// The tree in its compact wire form, entries in the order given. Cannot fail.
std::string fs_tree_bytes(const FsTree& tree);

// Stores fs_tree_bytes(tree); returns put's digest or throws put's StoreError.
Digest write_fs_tree(const FsTree& tree, BlobStore& store);

// Reads a tree document under the record reading rules (object or array forms, optional
// fields missing or null, kind as a name or a one-key object), without the kind test.
// Throws StoreError::manifest with the reader's message.
FsTree parse_fs_tree(std::string_view bytes);

// Gets the blob (its StoreError passes through), parses it and requires kind "fs.tree.v1"
// (else StoreError::integrity "expected fs.tree.v1, got <kind>").
FsTree read_fs_tree(BlobStore& store, const Digest& tree);

}  // namespace qn
