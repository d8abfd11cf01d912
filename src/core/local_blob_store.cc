#include "core/local_blob_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/blob_decoder.h"
#include "core/file_source.h"
#include "core/process_id.h"
#include "core/settling.h"
#include "core/source_passes.h"
#include "core/store_error.h"

namespace qn {
namespace {

// The pieces in which put_from reads its source.
constexpr size_t kPieceSize = 1u << 20;

// Below this size a source is read once into memory rather than twice in pieces: a second read
// would cost more than the copy.
constexpr uint64_t kInMemoryBelow = kPieceSize;

// A std::string that a blob is decoded into. It is filled a step at a time as content arrives,
// so that a size a crafted frame declares costs no memory before the content is there.
class StringBuffer final : public BlobBuffer {
 public:
  void reserve(size_t capacity, size_t) override {
    if (capacity > s_.max_size()) throw std::bad_alloc();
    s_.reserve(capacity);
    capacity_ = capacity;
  }
  std::span<char> room(size_t from) override {
    constexpr size_t kStep = 1u << 20;
    if (s_.size() <= from) s_.resize(std::min(capacity_, from + kStep));
    return {s_.data() + from, s_.size() - from};
  }
  void finish(size_t size) override { s_.resize(size); }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
  size_t capacity_ = 0;
};

void check_digest(const Digest& wanted, const Digest& found) {
  if (found.str() != wanted.str()) {
    throw StoreError::integrity("blob " + wanted.str() + " on disk hashes to " + found.str());
  }
}

// Makes a change to the directory `dir` durable: at once, or with the batch.
void record_dir(const std::filesystem::path& dir, SyncBatch* batch) {
  if (batch) {
    batch->add(dir);
  } else {
    sync_dir(dir);
  }
}

}  // namespace

LocalBlobStore::Location LocalBlobStore::locate(const Digest& digest) const {
  Digest::parse(digest.str());
  std::string_view hex = digest.hex();
  Location loc;
  loc.dir = root_ / "blobs" / "sha256" / std::string(hex.substr(0, 2));
  loc.file = loc.dir / (std::string(hex) + ".zst");
  return loc;
}

std::filesystem::path LocalBlobStore::blob_path(const Digest& digest) {
  Location loc = locate(digest);
  create_dir_all(loc.dir);
  return loc.file;
}

LocalBlobStore::TempFile LocalBlobStore::create_temp(const Location& loc, const Digest& digest,
                                                     int access) {
  // Fan-out directories mostly exist: making one is tried only when the create says it is
  // missing, and then the same name is created again.
  TempFile temp;
  bool tried_dir = false;
  while (!temp.fd.valid()) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> lock(counter_mutex_);
      n = ++counter_;
    }
    temp.path = loc.dir / (std::string(digest.hex()) + ".tmp." + std::to_string(process_id()) +
                           "." + std::to_string(n));
    // A taken name belongs to another writer: the same process id in another PID namespace (a
    // container sharing the store volume), or a process that had this id before. Its file is
    // left alone; the next number gives a name of the same form.
    int err = 0;
    temp.fd = create_new_file(temp.path, access, &err);
    if (!temp.fd.valid() && err == ENOENT) {
      if (tried_dir) throw StoreError::io_errno(err);
      tried_dir = true;
      temp.made_dir = create_dir_all(loc.dir);
      temp.fd = create_new_file(temp.path, access, &err);
    }
  }
  return temp;
}

bool LocalBlobStore::write_blob(const Location& loc, const Digest& digest, uint64_t size,
                                const std::function<bool(BlobEncoder&)>& feed, SyncBatch* batch) {
  TempFile temp = create_temp(loc, digest, O_WRONLY);
  const std::filesystem::path& tmp = temp.path;
  std::optional<WritableFile> file(std::in_place, std::move(temp.fd));
  try {
    bool fed;
    {
      // Its context (with workers, hundreds of megabytes) is given back before the sync.
      BlobEncoder encoder(size, [&](std::string_view piece) { file->write(piece); });
      fed = feed(encoder);
    }
    if (!fed) {
      file.reset();
      ::unlink(tmp.c_str());
      // The fan-out directory stays, and a blob renamed into it later finds it made already.
      if (temp.made_dir) record_dir(loc.dir.parent_path(), batch);
      return false;
    }
    // The contents and size must be on disk before the name is; times need not be.
    file->close(Sync::data);
    file.reset();
    rename_path(tmp, loc.file);
  } catch (...) {
    file.reset();
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename is durable only once the directory holding it is; a fan-out directory made just
  // now must itself be recorded in its parent.
  record_dir(loc.dir, batch);
  if (temp.made_dir) record_dir(loc.dir.parent_path(), batch);
  return true;
}

Digest LocalBlobStore::put(std::string_view bytes) { return put_bytes(bytes, nullptr); }

Digest LocalBlobStore::put_batched(std::string_view bytes, SyncBatch& batch) {
  return put_bytes(bytes, &batch);
}

StoredBlob LocalBlobStore::put_from(BlobSource& source) { return put_source(source, nullptr); }

StoredBlob LocalBlobStore::put_from_batched(BlobSource& source, SyncBatch& batch) {
  return put_source(source, &batch);
}

Digest LocalBlobStore::put_bytes(std::string_view bytes, SyncBatch* batch) {
  Digest d = Digest::of(bytes);
  Location loc = locate(d);
  // Known content costs one hash and one stat: when the file exists so does its directory.
  if (path_exists(loc.file)) return d;
  write_blob(
      loc, d, bytes.size(),
      [&](BlobEncoder& encoder) {
        encoder.finish(bytes);
        return true;
      },
      batch);
  return d;
}

UniqueFd LocalBlobStore::create_scratch(const Location& loc, const Digest& digest,
                                        SyncBatch* batch) {
  // No other writer can change a file without a name, so it is compressed as it was read however
  // often the source changes.
  TempFile scratch = create_temp(loc, digest, O_RDWR);
  if (::unlink(scratch.path.c_str()) != 0) throw StoreError::io_errno(errno);
  if (scratch.made_dir) record_dir(loc.dir.parent_path(), batch);
  return std::move(scratch.fd);
}

// Each settling read is compared with the copy of the read before it, piece by piece, and
// copied over it from the piece of its first difference on, so that a read that confirms
// another costs little more than the reading. The copy is a nameless file beside the blob of
// `near` (the source's first read), made with the first settling read; its digest is taken only
// once it is to be stored. A copy that reads back short is the disk failing under the file being
// stored, and is reported as that file's.
class LocalBlobStore::ScratchCopy final : public SettlingCopy {
 public:
  ScratchCopy(LocalBlobStore& store, const Digest& near, SyncBatch* batch)
      : store_(store), near_(near), batch_(batch) {}

  SettlingRead read(BlobSource& source, const SourceStamp& look) override {
    if (!fd_.valid()) {
      fd_ = store_.create_scratch(store_.locate(near_), near_, batch_);
      buf_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
    }
    // Half the buffer takes the source's pieces, half the copy's.
    constexpr size_t kHalf = kPieceSize / 2;
    std::span<char> theirs(buf_.get() + kHalf, kHalf);
    uint64_t had = copied_;
    bool same = true;
    uint64_t at = 0;
    ReadClock::time_point began;
    copied_ = read_in_pieces(
        source, look.size, {buf_.get(), kHalf},
        [&](std::string_view piece, bool) {
          size_t kept = 0;  // this piece's first bytes that the copy holds already
          if (same && at < had) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), had - at));
            read_copy(at, theirs.first(n));
            same = std::memcmp(piece.data(), theirs.data(), n) == 0;
            if (same) kept = n;
          }
          if (kept < piece.size()) write_all_at(fd_.get(), piece.substr(kept), at + kept);
          at += piece.size();
        },
        &began);
    SourceStamp after = source.stamp_now();
    return SettlingRead{{look, copied_, after}, began, same && copied_ >= had};
  }

  StoredBlob store(uint64_t size) override {
    DigestStream hash;
    for (uint64_t at = 0; at < size;) {
      std::span<char> piece(buf_.get(),
                            static_cast<size_t>(std::min<uint64_t>(kPieceSize, size - at)));
      read_copy(at, piece);
      hash.update(std::string_view(piece.data(), piece.size()));
      at += piece.size();
    }
    return store_.put_scratch(fd_.get(), StoredBlob{hash.finish(), size}, {buf_.get(), kPieceSize},
                              batch_);
  }

 private:
  // Fills `into` from the copy at `at`. Only a failing disk gives back less than was written.
  void read_copy(uint64_t at, std::span<char> into) {
    FileSource copy(fd_.get());
    if (read_full(copy, at, into) < into.size()) throw SourceError::from_errno(EIO);
  }

  LocalBlobStore& store_;
  Digest near_;
  SyncBatch* batch_;
  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;
  uint64_t copied_ = 0;
};

StoredBlob LocalBlobStore::put_source(BlobSource& source, SyncBatch* batch) {
  if (source.size_is_length() == SizeIsLength::no) return put_to_end(source, batch);
  std::optional<SeenContent> seen = source.seen();
  SourceStamp look = seen ? seen->before : source.stamp_now();
  // Where the scratch copy goes, should one be needed: beside the first read's content.
  std::optional<Digest> near;
  if (!seen && look.size < kInMemoryBelow) {
    FirstReads reads = first_reads_in_memory(source, look);
    if (reads.settled) return StoredBlob{put_bytes(*reads.settled, batch), reads.settled->size()};
    // No digest has been taken: the copy goes beside the empty content's blob.
    near = Digest::of(std::string_view());
  } else {
    auto buf = std::make_unique_for_overwrite<char[]>(kPieceSize);
    std::span<char> piece(buf.get(), kPieceSize);
    // The first read hashes the content: known content costs no more.
    HashedRead first = seen ? HashedRead{{seen->before, seen->content.size, source.stamp_now()},
                                         seen->content.digest}
                            : read_source(source, look, piece);
    near = first.digest;
    Location loc = locate(first.digest);
    if (first.held_still() && path_exists(loc.file)) return first.got();
    // The second read compresses the first one's size, hashing what it compresses. It is the
    // slow read, and one that finds other bytes at the same size is as likely torn between two
    // versions as whole.
    if (first.whole() && still_holds(first.before, first.after) &&
        write_blob(
            loc, first.digest, first.size,
            [&](BlobEncoder& encoder) {
              std::optional<Digest> second = encode_source(source, first.size, piece, encoder);
              SourceStamp after = source.stamp_now();
              return second == first.digest && still_holds(first.before, after);
            },
            batch)) {
      return first.got();
    }
  }
  ScratchCopy copy(*this, *near, batch);
  return settle(source, copy);
}

StoredBlob LocalBlobStore::put_to_end(BlobSource& source, SyncBatch* batch) {
  std::string head;
  if (read_to_end_into(source, head, kPieceSize)) {
    return StoredBlob{put_bytes(head, batch), head.size()};
  }
  // Longer than a piece: the rest is read on into a copy, which is what gets compressed.
  Digest near = Digest::of(std::string_view());
  UniqueFd scratch = create_scratch(locate(near), near, batch);
  DigestStream hash;
  auto copy = [&](std::string_view piece) {
    hash.update(piece);
    write_all(scratch.get(), piece);
  };
  copy(head);
  uint64_t from = head.size();
  // The head's memory takes the pieces from here on.
  head.resize(kPieceSize);
  std::span<char> piece(head.data(), kPieceSize);
  uint64_t size = read_on_to_end(source, from, piece, copy);
  return put_scratch(scratch.get(), StoredBlob{hash.finish(), size}, piece, batch);
}

StoredBlob LocalBlobStore::put_scratch(int fd, const StoredBlob& copied, std::span<char> piece,
                                       SyncBatch* batch) {
  Location loc = locate(copied.digest);
  if (path_exists(loc.file)) return copied;
  FileSource copy(fd);
  // Only a failing disk gives back other bytes of the copy than were written to it.
  if (!write_blob(
          loc, copied.digest, copied.size,
          [&](BlobEncoder& encoder) {
            return encode_source(copy, copied.size, piece, encoder) == copied.digest;
          },
          batch)) {
    throw SourceError::from_errno(EIO);
  }
  return copied;
}

ReadableFile LocalBlobStore::open_blob(const Digest& digest) {
  Location loc = locate(digest);
  try {
    return ReadableFile(loc.file);
  } catch (const StoreError&) {
    // When the file was found the directory already existed, so only a failed open needs to
    // make it.
    create_dir_all(loc.dir);
    throw;
  }
}

std::string LocalBlobStore::get(const Digest& digest) {
  StringBuffer out;
  get_into(digest, out);
  return out.take();
}

void LocalBlobStore::get_into(const Digest& digest, BlobBuffer& out) {
  ReadableFile file = open_blob(digest);
  check_digest(digest, decode_blob(file, out));
}

void LocalBlobStore::get_to(const Digest& digest, const ByteSink& sink) {
  ReadableFile file = open_blob(digest);
  check_digest(digest, decode_blob(file, sink));
}

bool LocalBlobStore::has(const Digest& digest) {
  Location loc = locate(digest);
  if (path_exists(loc.file)) return true;
  create_dir_all(loc.dir);
  return path_exists(loc.file);
}

uint64_t LocalBlobStore::physical_bytes() { return dir_size(root_ / "blobs"); }

}  // namespace qn
