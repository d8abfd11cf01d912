#include "core/local_blob_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "core/blob_decoder.h"
#include "core/file_source.h"
#include "core/process_id.h"
#include "core/source_passes.h"
#include "core/store_error.h"

namespace qn {
namespace {

// The pieces in which put_from reads its source.
constexpr size_t kPieceSize = 1u << 20;

// Below this size a source is read once into memory rather than twice in pieces: a second read
// would cost more than the copy.
constexpr uint64_t kInMemoryBelow = kPieceSize;

// Reads of a source whose first two did not settle it (cut, or changed), each compared with the
// one before it: three rounds of a copy and the read that confirms it.
constexpr int kMostSettlingReads = 6;

// A file saved in place passes through states that it holds for a moment: empty from its
// truncation until the write lands, then part written. Two reads in quick succession can find
// such a state alike, and a file's times do not show it (its change time is set only once the
// truncation is done). So the read that confirms another begins at least this long after it.
constexpr std::chrono::milliseconds kConfirmAfter{10};
constexpr std::chrono::milliseconds kWatchStep{1};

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

// The size of `source` for the read about to begin, after `last`, the last whole read, whose
// time (as ReadClock has it) is `began`. Only a read of the same size can confirm it, and only one
// that begins kConfirmAfter after it: such a read waits until then and asks the size again. A
// smaller size is most often a save in place between its truncation and its write, about to pass:
// it is watched, for kConfirmAfter at most, and the read begins once it changes. Any other size
// begins a read at once, the source having changed again.
uint64_t size_for_next_read(BlobSource& source, const std::optional<StoredBlob>& last,
                            ReadClock::time_point began) {
  uint64_t now = source.size_now();
  if (!last) return now;
  if (now < last->size) {
    auto until = std::chrono::steady_clock::now() + kConfirmAfter;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kWatchStep);
      uint64_t again = source.size_now();
      if (again != now) return again;
    }
    return now;
  }
  ReadClock::time_point confirm_from = began + kConfirmAfter;
  if (now != last->size || ReadClock::now() >= confirm_from) return now;
  std::this_thread::sleep_until(confirm_from);
  return size_for_next_read(source, last, began);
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

StoredBlob LocalBlobStore::put_source(BlobSource& source, SyncBatch* batch) {
  std::optional<StoredBlob> seen = source.seen();
  uint64_t size = seen ? seen->size : source.size_now();
  // A small content is read once into memory; one cut while it was read is read once more,
  // and may be a large one by then.
  for (int reads = 0; !seen && size < kInMemoryBelow;) {
    if (std::optional<std::string> bytes = read_into_memory(source, size)) {
      return StoredBlob{put_bytes(*bytes, batch), bytes->size()};
    }
    if (++reads == 2) throw SourceUnsettled();
    size = source.size_now();
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kPieceSize);
  std::span<char> piece(buf.get(), kPieceSize);
  // The first read hashes the content: known content costs no more. Only a read that reached
  // the size it began with is a content the source held; the others still name the scratch copy.
  StoredBlob first = seen ? *seen : hash_source(source, size, piece);
  std::optional<StoredBlob> last;
  if (first.size == size) last = first;
  Location loc = locate(first.digest);
  if (last && path_exists(loc.file)) return *last;
  uint64_t now = source.size_now();
  if (last && now >= last->size) {
    // The second read compresses the first one's size, hashing what it compresses: found alike
    // (a quiet file, or one only appended to), the two reads settle it. It is the slow read, and
    // one that differs at the same size is as likely torn between two versions as whole.
    std::optional<Digest> second;
    ReadClock::time_point began;
    if (write_blob(
            loc, last->digest, last->size,
            [&](BlobEncoder& encoder) {
              second = encode_source(source, last->size, piece, encoder, &began);
              return second == last->digest;
            },
            batch)) {
      return *last;
    }
    last = second && now == last->size ? std::optional(StoredBlob{*second, now}) : std::nullopt;
    now = size_for_next_read(source, last, began);
  }
  return put_settled(source, last, now, loc, first.digest, piece, batch);
}

StoredBlob LocalBlobStore::put_settled(BlobSource& source, std::optional<StoredBlob> last,
                                       uint64_t now, const Location& near,
                                       const Digest& near_digest, std::span<char> piece,
                                       SyncBatch* batch) {
  // A temporary file with no name once made: nothing of it outlives the put, and no other
  // writer can change it, so it is compressed as it was read however often the source changes.
  TempFile scratch = create_temp(near, near_digest, O_RDWR);
  if (::unlink(scratch.path.c_str()) != 0) throw StoreError::io_errno(errno);
  int fd = scratch.fd.get();
  if (scratch.made_dir) record_dir(near.dir.parent_path(), batch);
  ReadClock::time_point began;  // the last read's time
  for (int reads = 0; reads < kMostSettlingReads; ++reads) {
    if (reads > 0) now = size_for_next_read(source, last, began);
    if (::lseek(fd, 0, SEEK_SET) != 0) throw StoreError::io_errno(errno);
    // The source is changing: one grown since the last read has changed again, and a state it
    // passes through (empty, part written) is a prefix of every later one.
    StoredBlob read = hash_source(
        source, now, piece, [&](std::string_view p) { write_all(fd, p); }, &began);
    bool whole = read.size == now;
    if (whole && last && read.size == last->size && read.digest == last->digest) {
      return put_scratch(fd, read, piece, batch);
    }
    last = whole ? std::optional(read) : std::nullopt;
  }
  throw SourceUnsettled();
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
    throw StoreError::io_errno(EIO);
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
