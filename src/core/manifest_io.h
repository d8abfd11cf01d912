// Storing and loading manifests through the store handle.
#pragma once

#include "core/digest.h"
#include "core/manifest.h"
#include "core/store.h"

namespace qn {

// Stores the manifest's canonical JSON as a blob and returns its CID. Also keeps an uncompressed
// copy at <root>/images/<hex>.json unless something already exists there; the copy is written
// under a temporary name in images/ and renamed into place, so a crash never leaves a partial
// copy under the final name. Throws StoreError: the put's error unchanged, or the io case when the
// copy cannot be written (the blob stays stored). Runs on the caller's thread.
Digest put_manifest(const QnStore& store, const Manifest& m);

// Loads the manifest blob of `cid` (decompressed and integrity-checked by the blob store) and
// parses it. Throws StoreError: the get's error unchanged, or the manifest case carrying the JSON
// reader's error text.
Manifest read_manifest(const QnStore& store, const Digest& cid);

}  // namespace qn
