#include "core/local_blob_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/blob_decoder.h"
#include "core/file_source.h"
#include "core/process_id.h"
#include "core/source_passes.h"
#include "core/store_error.h"

namespace qn {
namespace {

// The pieces in which put_from reads its source.
constexpr size_t kPieceSize = 1u << 20;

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

std::optional<Digest> LocalBlobStore::write_blob(
    const Location& loc, const Digest& digest, uint64_t size,
    const std::function<std::optional<Digest>(BlobEncoder&)>& feed, SyncBatch* batch) {
  TempFile temp = create_temp(loc, digest, O_WRONLY);
  const std::filesystem::path& tmp = temp.path;
  bool made_dir = temp.made_dir;
  std::optional<WritableFile> file(std::in_place, std::move(temp.fd));
  Location placed = loc;
  std::optional<Digest> written;
  try {
    {
      // Its context (with workers, hundreds of megabytes) is given back before the sync.
      BlobEncoder encoder(size, [&](std::string_view piece) { file->write(piece); });
      written = feed(encoder);
    }
    if (!written) {
      file.reset();
      ::unlink(tmp.c_str());
      return std::nullopt;
    }
    // The contents and size must be on disk before the name is; times need not be.
    file->close(Sync::data);
    file.reset();
    if (*written != digest) {
      // Content that changed since the digest was taken belongs under the digest of what was
      // written; content already there is kept.
      placed = locate(*written);
      made_dir = create_dir_all(placed.dir);
      if (path_exists(placed.file)) {
        ::unlink(tmp.c_str());
        return written;
      }
    }
    rename_path(tmp, placed.file);
  } catch (...) {
    file.reset();
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename is durable only once the directory holding it is; a fan-out directory made just
  // now must itself be recorded in its parent.
  if (batch) {
    batch->add(placed.dir);
    if (made_dir) batch->add(placed.dir.parent_path());
    return written;
  }
  sync_dir(placed.dir);
  if (made_dir) sync_dir(placed.dir.parent_path());
  return written;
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
      [&](BlobEncoder& encoder) -> std::optional<Digest> {
        encoder.finish(bytes);
        return d;
      },
      batch);
  return d;
}

StoredBlob LocalBlobStore::put_source(BlobSource& source, SyncBatch* batch) {
  auto buf = std::make_unique_for_overwrite<char[]>(kPieceSize);
  std::span<char> piece(buf.get(), kPieceSize);
  std::optional<StoredBlob> seen = source.seen();
  if (!seen) seen = hash_source(source, piece);
  Location loc = locate(seen->digest);
  if (path_exists(loc.file)) return *seen;
  // The second read compresses the size the first found, hashing what it compresses. It is kept
  // when it is a content the source held whole: the first read's again (an append-only file held
  // exactly that), or another of that size with nothing after it (one rewritten in place).
  std::optional<Digest> kept = write_blob(
      loc, seen->digest, seen->size,
      [&](BlobEncoder& encoder) -> std::optional<Digest> {
        std::optional<Digest> read = encode_source(source, seen->size, piece, encoder);
        if (read && *read != seen->digest && source.read_at(seen->size, piece.first(1)) > 0) {
          return std::nullopt;
        }
        return read;
      },
      batch);
  if (kept) return StoredBlob{*kept, seen->size};
  // Cut short, or changed with more to follow: those bytes were never the source's whole
  // content. One more read takes it to its end, into a copy of its own.
  return put_copy(source, loc, seen->digest, piece, batch);
}

StoredBlob LocalBlobStore::put_copy(BlobSource& source, const Location& near,
                                    const Digest& near_digest, std::span<char> piece,
                                    SyncBatch* batch) {
  // A temporary file with no name once made: nothing of it outlives the put, and no other
  // writer can change it, so it is compressed as it was read however often the source changes.
  TempFile scratch = create_temp(near, near_digest, O_RDWR);
  if (::unlink(scratch.path.c_str()) != 0) throw StoreError::io_errno(errno);
  int fd = scratch.fd.get();
  StoredBlob whole = hash_source(source, piece, [&](std::string_view p) { write_all(fd, p); });
  Location loc = locate(whole.digest);
  if (path_exists(loc.file)) return whole;
  FileSource copy(fd);
  std::optional<Digest> stored = write_blob(
      loc, whole.digest, whole.size,
      [&](BlobEncoder& encoder) { return encode_source(copy, whole.size, piece, encoder); }, batch);
  // Only a failing disk gives back less of the copy than was written to it.
  if (!stored) throw StoreError::io_errno(EIO);
  return StoredBlob{*stored, whole.size};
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
