// The on-disk blob store: blobs/sha256/<2 hex>/<64 hex>.zst under the store root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "core/blob_encoder.h"
#include "core/blob_store.h"
#include "core/file_io.h"

namespace qn {

// Thread safety: puts may run on many threads at once (only the temporary-name counter is
// locked); the reads, has and physical_bytes take no lock.
class LocalBlobStore final : public BlobStore {
 public:
  explicit LocalBlobStore(std::filesystem::path root) : root_(std::move(root)) {}

  // A new blob is written to a temporary file beside its final name, synced and renamed; its
  // directory is synced before put returns, or by the batch with put_batched.
  Digest put(std::string_view bytes) override;
  Digest put_batched(std::string_view bytes, SyncBatch& batch) override;
  // Reads the source twice, in pieces: first for its digest and size (known content costs no
  // more; skipped when the source has seen them), then to compress that many bytes into the blob
  // file while hashing them. A source that changed in between is stored as the second read
  // found it, under that read's digest, and the result is that digest; one that ended sooner is
  // read again for its new size. Memory stays bounded either way.
  StoredBlob put_from(BlobSource& source) override;
  StoredBlob put_from_batched(BlobSource& source, SyncBatch& batch) override;
  std::string get(const Digest& digest) override;
  void get_into(const Digest& digest, BlobBuffer& out) override;
  void get_to(const Digest& digest, const ByteSink& sink) override;
  bool has(const Digest& digest) override;
  uint64_t physical_bytes() override;

  // The blob file's path; creates its fan-out directory. Refuses (StoreError::invalid_digest,
  // before touching the disk) any text that is not a well-formed digest, so that a digest read
  // from a stored document can never name a path outside the store.
  std::filesystem::path blob_path(const Digest& digest);

 private:
  struct Location {
    std::filesystem::path dir;
    std::filesystem::path file;
  };
  Location locate(const Digest& digest) const;
  // With `batch` null the directory syncs happen before returning, otherwise they are added
  // to it.
  Digest put_bytes(std::string_view bytes, SyncBatch* batch);
  StoredBlob put_source(BlobSource& source, SyncBatch* batch);
  // Writes a new blob file at `loc` (the place of `digest`) through a temporary file beside it:
  // `feed` gives the encoder the `size` bytes of content and returns their digest, or nullopt
  // when it could not give them all, in which case nothing is stored. Content whose digest is
  // not `digest` is renamed into its own place instead, unless a file is there already. Returns
  // what `feed` returned. The temporary file is removed whenever it does not become the blob
  // file. The fan-out directory is made only when the temporary file cannot be created for want
  // of it; a temporary name already taken is passed over for the next number.
  std::optional<Digest> write_blob(const Location& loc, const Digest& digest, uint64_t size,
                                   const std::function<std::optional<Digest>(BlobEncoder&)>& feed,
                                   SyncBatch* batch);
  // The blob file opened for reading; a failed open still makes the fan-out directory, as
  // blob_path does.
  ReadableFile open_blob(const Digest& digest);

  std::filesystem::path root_;
  std::mutex counter_mutex_;
  uint64_t counter_ = 0;
};

// Total size of the regular files below `dir` (0 when it does not exist); symbolic links are
// never followed and an entry that vanishes while being measured is skipped.
uint64_t dir_size(const std::filesystem::path& dir);

}  // namespace qn
