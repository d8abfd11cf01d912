/*
 * Decodes stored fs.tree documents into FsTree records through the JSON record reader. The reader
 * calls back with the position of each field it finds in the declared list. parse_fs_tree leaves
 * the kind unchecked, and read_fs_tree adds that check.
 */
#include <string>

#include "core/json/reader.h"
#include "core/json/stored_document.h"
#include "core/store_error.h"
#include "world/fs_tree.h"

namespace qn {
namespace {

FsTreeEntry read_entry(json::Reader& r) {
  static constexpr auto kEntry =
      json::record("FsTreeEntry", json::field("path"), json::field("mode"), json::field("size"),
                   json::field("kind"), json::defaulted("blob"), json::defaulted("link_target"));
  FsTreeEntry e;
  // The index follows the field order given to json::record, so the cases must match that order.
  r.read_record(kEntry, [&](size_t i) {
    switch (i) {
      case 0:
        r.read_string(e.path);
        break;
      case 1:
        r.read_string(e.mode);
        break;
      case 2:
        e.size = r.read_u64();
        break;
      case 3:
        // The index into kFsEntryKindNames is cast straight to FsEntryKind, so that table and the
        // enumeration must stay in the same order.
        e.kind = static_cast<FsEntryKind>(r.read_variant(kFsEntryKindNames));
        break;
      case 4:
        // Taken as it stands: a digest text is checked only where it becomes a path.
        if (std::optional<std::string> blob = r.read_optional_string()) {
          e.blob.emplace(std::move(*blob));
        } else {
          // A null blob clears any value already held.
          e.blob.reset();
        }
        break;
      case 5:
        e.link_target = r.read_optional_string();
        break;
    }
  });
  return e;
}

FsTree read_tree(json::Reader& r) {
  static constexpr auto kTree = json::record("FsTree", json::field("kind"), json::field("entries"));
  FsTree tree;
  r.read_record(kTree, [&](size_t i) {
    if (i == 0) {
      r.read_string(tree.kind);
    } else {
      // Cleared first, so the entries read here replace any held before instead of adding to them.
      tree.entries.clear();
      r.read_seq([&] { tree.entries.push_back(read_entry(r)); });
    }
  });
  return tree;
}

}  // namespace

FsTree parse_fs_tree(std::string_view bytes) {
  return json::read_stored([&] { return json::read_document(bytes, read_tree); });
}

FsTree read_fs_tree(BlobStore& store, const Digest& digest) {
  FsTree tree = parse_fs_tree(store.get(digest));
  if (tree.kind != kFsTreeKind) {
    throw StoreError::integrity("expected fs.tree.v1, got " + tree.kind);
  }
  return tree;
}

}  // namespace qn
