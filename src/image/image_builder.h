// The body of a snapshot: a directory, an environment, a chat trace and a tool-call ledger
// stored as a new image.
//
// Thread safety: runs on the calling thread (only the capture hands work to the worker pool);
// `reads` is called on that thread.
#pragma once

#include <filesystem>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/manifest.h"
#include "core/store.h"
#include "image/image_input.h"

namespace qn {

// Stores every layer of a new image through `cas`, one store after another in this order: the
// capture's blobs and tree document, the environment document, the process placeholder, the
// trace, the ledger blob and, when the session key was drawn at random, its tamper-detection
// copy (the manifest names the copy; the first blob stays), the model-delta document, the
// base-model blob and the cache-layout document. Then reads the clock for created_at, parses
// the parents and returns the filled manifest, not yet stored. The data of the store at
// `store_root` is left out of the capture wherever it lies (see CaptureOptions). Throws StoreError
// (the capture, a store), InputError (a scrub pattern, QN_SESSION_SECRET, "bad parent CID:
// <error>"), or what `reads` throws; the blobs stored before stay in the store.
Manifest store_image_layers(const ImageInput& input, ImageReads& reads,
                            const std::filesystem::path& store_root, BlobStore& cas);

// store_image_layers through the store's blob store, then the manifest with put_manifest.
// Returns the new image's CID; nothing names the layers stored before an error.
Digest build_image(const QnStore& store, const ImageInput& input, ImageReads& reads);

}  // namespace qn
