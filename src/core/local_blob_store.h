// The on-disk blob store: blobs/sha256/<2 hex>/<64 hex>.zst under the store root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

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
  // A source below 1 MiB is read into memory, no further than the size it has when the read
  // begins; a larger one is read in pieces, each read no further than the size it began with:
  // first for its digest and size (known content costs no more; skipped when the source has
  // seen them), then to compress that many bytes into the blob file while hashing them. Those
  // reads settle a quiet source, or one only appended to (see settling.h). After any other
  // outcome the source is read again into a nameless temporary file beside the blob's, each
  // read compared with the one before, until one settles; that copy is stored. A source whose
  // size is not its length is read to its end once, into memory or, past 1 MiB, into such a
  // file. No temporary file outlives the put, and memory stays bounded whatever the source
  // does.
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
  StoredBlob put_to_end(BlobSource& source, SyncBatch* batch);
  // The copy the settling reads of a put compare with and store from (defined with put_source).
  class ScratchCopy;
  // Stores the first `copied.size` bytes of the scratch copy open as `fd`, whose digest is
  // `copied.digest`.
  StoredBlob put_scratch(int fd, const StoredBlob& copied, std::span<char> piece, SyncBatch* batch);
  // A file of the next free temporary name beside `loc`'s final name (that of `digest`),
  // created anew and open for `access`. The fan-out directory is made only when the create finds
  // it missing (`made_dir` says so); a name already taken is passed over for the next number.
  struct TempFile {
    std::filesystem::path path;
    UniqueFd fd;
    bool made_dir = false;
  };
  TempFile create_temp(const Location& loc, const Digest& digest, int access);
  // A temporary file with no name, open for reading and writing, made beside `loc`'s final name
  // (that of `digest`): nothing of it outlives the put that made it.
  UniqueFd create_scratch(const Location& loc, const Digest& digest, SyncBatch* batch);
  // Writes a new blob file at `loc` (the place of `digest`) through a temporary file beside it:
  // `feed` gives the encoder the `size` bytes of content and returns whether they were those of
  // `digest`; when not, nothing is stored and false returned. The temporary file (see
  // create_temp) is removed whenever it does not become the blob file.
  bool write_blob(const Location& loc, const Digest& digest, uint64_t size,
                  const std::function<bool(BlobEncoder&)>& feed, SyncBatch* batch);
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
