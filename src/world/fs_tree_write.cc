#include "core/json/writer.h"
#include "world/fs_tree.h"

namespace qn {

std::string fs_tree_bytes(const FsTree& tree) {
  std::string out;
  // About what an entry with a blob takes, so that most trees are written without regrowing.
  out.reserve(64 + tree.entries.size() * 160);
  json::Writer w(out);
  w.begin_object();
  w.key("kind").string(tree.kind);
  w.key("entries").begin_array();
  for (const FsTreeEntry& e : tree.entries) {
    w.begin_object();
    w.key("path").string(e.path);
    w.key("mode").string(e.mode);
    w.key("size").u64(e.size);
    w.key("kind").string(fs_entry_kind_name(e.kind));
    if (e.blob) w.key("blob").string(e.blob->str());
    if (e.link_target) w.key("link_target").string(*e.link_target);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

Digest write_fs_tree(const FsTree& tree, BlobStore& store) {
  return store.put(fs_tree_bytes(tree));
}

}  // namespace qn
