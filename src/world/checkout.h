// The body of a checkout: an image's filesystem tree restored into a new directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/store.h"

namespace qn {

// Checks `cid_text` as a digest, reads the image's manifest and restores its world.fs tree
// into `target` (already home-expanded; it must not exist) with restore_tree.
// Throws StoreError: invalid_digest, the manifest read's error, or restore_tree's.
void checkout_tree(const QnStore& store, std::string_view cid_text,
                   const std::filesystem::path& target);

}  // namespace qn
