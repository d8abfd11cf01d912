// Reading the blob file encoding: any sequence of complete Zstandard frames, their contents
// joined in order.
#pragma once

#include "core/blob_streams.h"
#include "core/digest.h"
#include "core/file_io.h"

namespace qn {

// Both decoders read `file` to its end through a fixed buffer and return the digest of the
// content, for the caller to check. They throw StoreError::io with "incomplete frame" for an
// empty file or one that ends inside a frame, with "Data corruption detected" (the library's
// own text for it) when a frame's content does not match the size it declares or a frame
// declares more than the rest of the file can yield, and with the library's error name for
// anything else it refuses.

// Into `out`, sized from the sizes that the frames declare and grown geometrically past the
// first frame. Throws std::bad_alloc when a declared size cannot be had.
Digest decode_blob(ReadableFile& file, BlobBuffer& out);

// Into `sink`, in pieces no larger than a fixed buffer, never empty; the sink sees a frame's
// content before the frame is known to be whole.
Digest decode_blob(ReadableFile& file, const ByteSink& sink);

}  // namespace qn
