// The blob-store seam: byte strings kept under their Digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest.h"

namespace qn {

// Thread safety: put may be called from several threads at once; get, has and physical_bytes
// take no lock and may run beside puts. Every operation throws StoreError on failure.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores `bytes` (unless already present) and returns their digest.
  virtual Digest put(std::string_view bytes) = 0;
  // Returns the blob's bytes, checked against `digest`.
  virtual std::string get(const Digest& digest) = 0;
  virtual bool has(const Digest& digest) = 0;
  // Bytes occupied on disk by blob files (compressed), temporary files included.
  virtual uint64_t physical_bytes() = 0;
};

}  // namespace qn
