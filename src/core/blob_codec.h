// The blob file encoding: one Zstandard frame per blob written at level 19; any sequence of
// complete frames read back joined.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// Compresses `bytes` into exactly one frame (level 19, no checksum, no content size).
// Throws StoreError::io with the library's error name.
std::string encode_blob(std::string_view bytes);

// Decodes every frame of `file` and joins their contents. Throws StoreError::io with
// "incomplete frame" for an empty file or one that ends inside a frame, or with the library's
// error name for anything else it refuses.
std::string decode_blob(std::string_view file);

}  // namespace qn
