// A view of a blob store whose puts leave their directory syncs to one batch.
#pragma once

#include <utility>

#include "core/blob_store.h"
#include "core/sync_batch.h"

namespace qn {

// Puts go to the underlying store through put_batched, and flush() makes them durable: a run
// of many puts (a snapshot) syncs each directory once. Reads go straight to the store.
// Thread safety: as the underlying store's; flush as SyncBatch::flush.
class BatchedBlobStore final : public BlobStore {
 public:
  // `store` must outlive this object; `for_each` runs the directory syncs of a flush.
  explicit BatchedBlobStore(BlobStore& store, SyncBatch::ForEach for_each = nullptr)
      : store_(store), for_each_(std::move(for_each)) {}

  Digest put(std::string_view bytes) override { return store_.put_batched(bytes, batch_); }
  StoredBlob put_from(BlobSource& source) override {
    return store_.put_from_batched(source, batch_);
  }
  Digest put_batched(std::string_view bytes, SyncBatch& batch) override {
    return store_.put_batched(bytes, batch);
  }
  StoredBlob put_from_batched(BlobSource& source, SyncBatch& batch) override {
    return store_.put_from_batched(source, batch);
  }
  void flush() override {
    store_.flush();
    batch_.flush(for_each_);
  }
  std::string get(const Digest& digest) override { return store_.get(digest); }
  void get_into(const Digest& digest, BlobBuffer& out) override { store_.get_into(digest, out); }
  void get_to(const Digest& digest, const ByteSink& sink) override { store_.get_to(digest, sink); }
  bool has(const Digest& digest) override { return store_.has(digest); }
  uint64_t physical_bytes() override { return store_.physical_bytes(); }

 private:
  BlobStore& store_;
  SyncBatch::ForEach for_each_;
  SyncBatch batch_;
};

}  // namespace qn
