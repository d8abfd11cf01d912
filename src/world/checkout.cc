/*
 * Turns the image identifier text into a digest, reads that image's manifest, and restores its
 * world.fs tree through store.cas into the target.
 */
#include "world/checkout.h"

#include "core/manifest_io.h"
#include "world/restore.h"

namespace qn {

void checkout_tree(const QnStore& store, std::string_view cid_text,
                   const std::filesystem::path& target) {
  Digest cid = Digest::parse(cid_text);
  Manifest manifest = read_manifest(store, cid);
  restore_tree(*store.cas, manifest.world.fs, target);
}

}  // namespace qn
