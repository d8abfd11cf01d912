#include "merge/world.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/text.h"
#include "world/fs_tree.h"

namespace qn {
namespace {

// One tree's entries ordered by the bytes of their path, one per path: where a tree lists a path
// twice, its later entry wins. Entries are moved out only into the merged tree.
using PathMap = std::vector<FsTreeEntry*>;

PathMap path_map(FsTree& tree) {
  PathMap map;
  map.reserve(tree.entries.size());
  for (FsTreeEntry& e : tree.entries) map.push_back(&e);
  // std::string compares as unsigned bytes, a prefix before its extensions; stable so that the
  // last of a run of equal paths is the tree's later entry.
  std::stable_sort(map.begin(), map.end(),
                   [](const FsTreeEntry* x, const FsTreeEntry* y) { return x->path < y->path; });
  size_t kept = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    if (i + 1 < map.size() && map[i + 1]->path == map[i]->path) continue;
    map[kept++] = map[i];
  }
  map.resize(kept);
  return map;
}

// Mode and size are not compared: a change of mode alone is no change.
bool same_entry(const FsTreeEntry& x, const FsTreeEntry& y) {
  return x.kind == y.kind && x.blob == y.blob && x.link_target == y.link_target;
}

struct Merger {
  explicit Merger(BlobStore& s) : store(s) {}

  BlobStore& store;
  const Digest empty_digest = Digest::of("");
  FsTree merged;
  WorldMergeResult result;

  void take(FsTreeEntry* e, bool clean) {
    merged.entries.push_back(std::move(*e));
    if (clean) ++result.clean_paths;
  }

  void conflict(const std::string& path, const FsTreeEntry* a, const FsTreeEntry* b,
                const FsTreeEntry* x) {
    WorldConflict c{path, a && a->blob ? *a->blob : empty_digest,
                    b && b->blob ? *b->blob : empty_digest, std::nullopt};
    if (x && x->blob) c.x_digest = *x->blob;
    result.conflicts.push_back(std::move(c));
  }

  std::string side_text(const FsTreeEntry& e) {
    return e.blob ? render_blob_text(store.get(*e.blob)) : std::string();
  }

  // Both sides present and different: a file holding both texts between marker lines, in A's
  // place and with A's path and mode.
  void marker(FsTreeEntry* a, const FsTreeEntry* b, const FsTreeEntry* x) {
    const std::string a_text = side_text(*a);
    const std::string b_text = side_text(*b);
    Digest marker = store.put(conflict_marker_text(a_text, b_text));
    const uint64_t size = store.get(marker).size();
    conflict(a->path, a, b, x);
    FsTreeEntry entry = std::move(*a);
    entry.blob = std::move(marker);
    entry.size = size;
    entry.kind = FsEntryKind::file;
    entry.link_target.reset();
    merged.entries.push_back(std::move(entry));
  }

  void settle(FsTreeEntry* a, FsTreeEntry* b, const FsTreeEntry* x) {
    if (a && b) {
      if (x && same_entry(*b, *x)) return take(a, true);
      if (x && same_entry(*a, *x)) return take(b, true);
      if (same_entry(*a, *b)) return take(a, true);
      return marker(a, b, x);
    }
    if (a || b) {
      FsTreeEntry* side = a ? a : b;
      if (!x) return take(side, true);
      // Deleted on one side and left alone on the other: the deletion wins.
      if (same_entry(*side, *x)) {
        ++result.clean_paths;
        return;
      }
      // Deleted on one side and changed on the other: the change stays, as a conflict.
      conflict(side->path, a, b, x);
      return take(side, false);
    }
  }
};

}  // namespace

std::string render_blob_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, bytes.size()).ptr;
  return "<binary: " + std::string(digits, end) + " bytes>";
}

std::string conflict_marker_text(std::string_view a_text, std::string_view b_text) {
  std::string out;
  out.reserve(a_text.size() + b_text.size() + 30);
  out += "<<<<<<< A\n";
  out += a_text;
  out += "\n=======\n";
  out += b_text;
  out += "\n>>>>>>> B\n";
  return out;
}

WorldMergeResult merge_world(BlobStore& store, const Digest& a_tree, const Digest& b_tree,
                             const Digest& ancestor_tree) {
  FsTree a = read_fs_tree(store, a_tree);
  FsTree b = read_fs_tree(store, b_tree);
  FsTree x = read_fs_tree(store, ancestor_tree);
  const PathMap am = path_map(a);
  const PathMap bm = path_map(b);
  const PathMap xm = path_map(x);

  Merger m(store);
  m.merged.entries.reserve(std::max({am.size(), bm.size(), xm.size()}));
  size_t ia = 0, ib = 0, ix = 0;
  // A walk over the three sorted maps at once visits their union in byte order.
  while (ia < am.size() || ib < bm.size() || ix < xm.size()) {
    const std::string* next = nullptr;
    auto lowest = [&](const PathMap& map, size_t i) {
      if (i < map.size() && (!next || map[i]->path < *next)) next = &map[i]->path;
    };
    lowest(am, ia);
    lowest(bm, ib);
    lowest(xm, ix);
    const std::string& path = *next;
    auto at = [&](const PathMap& map, size_t& i) -> FsTreeEntry* {
      return i < map.size() && map[i]->path == path ? map[i++] : nullptr;
    };
    FsTreeEntry* ea = at(am, ia);
    FsTreeEntry* eb = at(bm, ib);
    FsTreeEntry* ex = at(xm, ix);
    m.settle(ea, eb, ex);
  }
  m.result.cid = write_fs_tree(m.merged, store);
  return std::move(m.result);
}

}  // namespace qn
