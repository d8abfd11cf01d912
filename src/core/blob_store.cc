/*
 * Default versions of BlobStore's streamed operations, built only on put and get. put_from reads a
 * source whose size is not its length to its end, capped at kMostReadToEnd, and puts it in one
 * call; any other source is first read into memory, put at once when that read already settled,
 * and otherwise handed to settle with a copy whose store puts the settled content. get_into and
 * get_to pass get's whole result on.
 */
#include "core/blob_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/settling.h"
#include "core/source_passes.h"

namespace qn {
namespace {

// Every settling read kept in memory, and a settled content put from there.
class StoringMemoryCopy final : public MemoryCopy {
 public:
  explicit StoringMemoryCopy(BlobStore& store) : store_(store) {}
  // The settled size comes back unchanged beside the digest of what bytes(size) yields.
  StoredBlob store(uint64_t size) override { return StoredBlob{store_.put(bytes(size)), size}; }

 private:
  BlobStore& store_;
};

}  // namespace

StoredBlob BlobStore::put_from(BlobSource& source) {
  if (source.size_is_length() == SizeIsLength::no) {
    std::string bytes;
    // A false return means the cap was reached before an end, which put_from reports as
    // SourceEndless.
    if (!read_to_end_into(source, bytes, kMostReadToEnd)) throw SourceEndless();
    return StoredBlob{put(bytes), bytes.size()};
  }
  FirstReads reads = first_reads_in_memory(source, source.stamp_now());
  if (reads.settled) return StoredBlob{put(*reads.settled), reads.settled->size()};
  StoringMemoryCopy copy(*this);
  return settle(source, copy);
}

Digest BlobStore::put_batched(std::string_view bytes, SyncBatch&) { return put(bytes); }

StoredBlob BlobStore::put_from_batched(BlobSource& source, SyncBatch&) { return put_from(source); }

void BlobStore::get_into(const Digest& digest, BlobBuffer& out) {
  std::string bytes = get(digest);
  // Capacity is exactly the blob's size, and no earlier bytes are kept.
  out.reserve(bytes.size(), 0);
  // room may end before the capacity, so copying repeats until every byte is in; an empty blob
  // skips the loop and still finishes at 0.
  for (size_t at = 0; at < bytes.size();) {
    std::span<char> room = out.room(at);
    size_t n = std::min(room.size(), bytes.size() - at);
    std::memcpy(room.data(), bytes.data() + at, n);
    at += n;
  }
  out.finish(bytes.size());
}

void BlobStore::get_to(const Digest& digest, const ByteSink& sink) {
  std::string bytes = get(digest);
  // Sinks are never handed an empty piece, so an empty blob makes no call at all.
  if (!bytes.empty()) sink(bytes);
}

}  // namespace qn
