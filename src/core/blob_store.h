// The blob-store seam: byte strings kept under their Digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/blob_streams.h"
#include "core/digest.h"
#include "core/sync_batch.h"

namespace qn {

// Thread safety: put and put_from may be called from several threads at once; the reads, has
// and physical_bytes take no lock and may run beside puts. Every operation throws StoreError on
// failure.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Stores `bytes` (unless already present) and returns their digest.
  virtual Digest put(std::string_view bytes) = 0;
  // Stores the content that `source` yields and returns its digest and size: one that the
  // source held (see settling.h), or for a source whose size is not its length, what a read to
  // its end found. The default reads it into memory; a store may instead read it more than once,
  // in pieces, to keep memory bounded whatever its size. Throws SourceUnsettled when the source
  // will not hold still, SourceEndless when it has no end within kMostReadToEnd bytes, and
  // SourceError when reading it fails.
  virtual StoredBlob put_from(BlobSource& source);
  // put and put_from, except that the sync of a new blob's directory may be left to `batch`
  // (the blob file itself is synced before it is named). The defaults are put and put_from.
  virtual Digest put_batched(std::string_view bytes, SyncBatch& batch);
  virtual StoredBlob put_from_batched(BlobSource& source, SyncBatch& batch);
  // Makes every blob this store has stored so far durable. A store whose puts are durable when
  // they return has nothing to do.
  virtual void flush() {}
  // Returns the blob's bytes, checked against `digest`.
  virtual std::string get(const Digest& digest) = 0;
  // Decodes the blob into `out`, checked against `digest`. Throws std::bad_alloc when `out`
  // cannot hold it. The default copies get's result.
  virtual void get_into(const Digest& digest, BlobBuffer& out);
  // Hands the blob's bytes to `sink` in pieces (never empty) and checks them against `digest`
  // once all are through: when get_to throws, whatever the sink was given must be discarded.
  // The default hands over get's result in one piece.
  virtual void get_to(const Digest& digest, const ByteSink& sink);
  virtual bool has(const Digest& digest) = 0;
  // Bytes occupied on disk by blob files (compressed), temporary files included.
  virtual uint64_t physical_bytes() = 0;
};

}  // namespace qn
