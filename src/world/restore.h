// Restoring a filesystem tree into a new directory, and the path checks that keep every entry
// inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/blob_store.h"
#include "core/digest.h"

namespace qn {

// The mode a mode text stands for: octal digits with an optional leading "+", fitting 32 bits,
// masked with 07777; any other text gives 0644.
uint32_t parse_mode_text(std::string_view text);

// Restores the tree `tree` into `target`, which must not exist: everything is built in a
// staging directory ".qn-restore.<pid>.<ns>" beside it, which one rename turns into the target.
// That rename replaces nothing: a path that appears at the target meanwhile, even an empty
// directory or a dangling link, fails the restore as an existing target does, the tree staying
// in the staging directory. Every file is created anew in the staging directory (a name that
// another process took there first is refused), so nothing outside is ever opened.
// Nothing is written outside the staging directory or through a symbolic link; links with
// absolute targets are skipped with a warning on stderr; and before the rename every created
// link is followed on disk, through the other links, and the restore fails when one climbs
// above the tree. Directory modes are applied last, deepest first, so that read-only
// directories can be filled, each through a descriptor of its directory reached without
// following a link: a directory swapped for a link meanwhile is refused. File contents are
// written on the worker pool; when several entries would fail, the one listed first is
// reported, as if they were restored one by one. Beyond the tree, the restore keeps a few
// words per entry.
// Throws StoreError: io (existing target, file-system errors), the blob store's errors,
// manifest (unreadable tree), integrity (wrong kind, unsafe path or link, missing blob or
// target, a file's name taken). Once the staging directory exists a failure leaves it behind; the
// target is never created in part.
void restore_tree(BlobStore& store, const Digest& tree, const std::filesystem::path& target);

}  // namespace qn
