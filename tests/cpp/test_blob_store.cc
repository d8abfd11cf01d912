#include "core/local_blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/batched_blob_store.h"
#include "core/blob_encoder.h"
#include "core/file_io.h"
#include "core/store.h"
#include "core/store_error.h"
#include "test_support.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// The frame the store writes for `bytes`, made in memory.
std::string encode_blob(std::string_view bytes) {
  std::string frame;
  BlobEncoder(bytes.size(), [&](std::string_view piece) { frame += piece; }).finish(bytes);
  return frame;
}

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = QnStore::open(dir_ / "store"); }

  fs::path file_of(const Digest& d) {
    return dir_ / "store/blobs/sha256" / std::string(d.hex().substr(0, 2)) /
           (std::string(d.hex()) + ".zst");
  }
  std::string error_of(const Digest& d) {
    try {
      store_->cas->get(d);
    } catch (const StoreError& e) {
      return e.what();
    }
    return "no error";
  }
  // The blob as get_to hands it over, or the error it ends with.
  std::string streamed(const Digest& d) {
    std::string out;
    try {
      store_->cas->get_to(d, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        out += piece;
      });
    } catch (const StoreError& e) {
      return e.what();
    }
    return out;
  }
  // Places `file` as the blob file of `content`'s digest.
  Digest plant(const std::string& content, const std::string& file) {
    Digest d = Digest::of(content);
    fs::create_directories(file_of(d).parent_path());
    write_file(file_of(d), file, Sync::no);
    return d;
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<QnStore> store_;
};

TEST_F(BlobStoreTest, ConcatenatedFramesReadJoined) {
  std::string joined = encode_blob("hello ") + encode_blob("world");
  Digest d = Digest::of("hello world");
  fs::create_directories(file_of(d).parent_path());
  write_file(file_of(d), joined, Sync::no);
  EXPECT_EQ(store_->cas->get(d), "hello world");
}

std::string pattern(size_t size, unsigned seed = 0) {
  std::string b(size, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return b;
}

// One frame as the store wrote it before frames carried their size.
std::string frame_without_size(const std::string& content) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setPledgedSrcSize(c, content.size());
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

TEST_F(BlobStoreTest, FramesRecordTheirSizeAndReadBackBothWays) {
  // Empty, small, and on both sides of the size from which compression runs in parallel.
  for (size_t size : {size_t{0}, size_t{5}, size_t{3} << 20, size_t{9} << 20}) {
    std::string bytes = pattern(size);
    Digest d = store_->cas->put(bytes);
    std::string file = test::read_text(file_of(d));
    EXPECT_EQ(ZSTD_getFrameContentSize(file.data(), file.size()), size);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(file.data(), file.size()), file.size()) << "one frame";
    EXPECT_EQ(store_->cas->get(d), bytes);
    EXPECT_EQ(streamed(d), bytes);
    EXPECT_TRUE(store_->cas->has(d));
  }
}

TEST_F(BlobStoreTest, FramesWithoutSizeStillRead) {
  // Sizes around the first guess of the growing buffer and far beyond it; and frames with and
  // without sizes joined.
  for (size_t size : {size_t{0}, size_t{65536}, size_t{65537}, size_t{1000003}}) {
    std::string bytes = pattern(size, 7);
    Digest d = plant(bytes, frame_without_size(bytes));
    EXPECT_EQ(store_->cas->get(d), bytes) << size;
    EXPECT_EQ(streamed(d), bytes) << size;
  }
  std::string a = pattern(100000, 1), b = pattern(200000, 2), c = pattern(70000, 3);
  Digest d = plant(a + b + c, encode_blob(a) + frame_without_size(b) + encode_blob(c));
  EXPECT_EQ(store_->cas->get(d), a + b + c);
  EXPECT_EQ(streamed(d), a + b + c);
}

// A frame of raw blocks with a 128 KiB window that declares `declared` as its content size.
std::string raw_frame(const std::string& content, uint64_t declared) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += '\xc0';                             // an 8-byte size field, no checksum, no dictionary
  f += static_cast<char>((17 - 10) << 3);  // window 2^17
  for (int i = 0; i < 8; ++i) f += static_cast<char>(declared >> (8 * i));
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(content.size() - at, size_t{128} << 10);
    uint32_t header = static_cast<uint32_t>(n << 3) | (at + n == content.size() ? 1 : 0);
    for (int i = 0; i < 3; ++i) f += static_cast<char>(header >> (8 * i));
    f.append(content, at, n);
    at += n;
  } while (at < content.size());
  return f;
}

TEST_F(BlobStoreTest, DeclaredSizesThatLieFailAsCorrupt) {
  std::string content = pattern(300000, 5);
  ASSERT_EQ(store_->cas->get(plant(content, raw_frame(content, content.size()))), content);
  for (uint64_t lie : {uint64_t{0}, uint64_t{299999}, uint64_t{300001}, uint64_t{1} << 30}) {
    Digest d = plant(content, raw_frame(content, lie));
    EXPECT_EQ(error_of(d), "io: Data corruption detected") << lie;
    EXPECT_EQ(streamed(d), "io: Data corruption detected") << lie;
  }
}

TEST_F(BlobStoreTest, ClaimsBeyondWhatTheFileCanHoldFailBeforeAnyAllocation) {
  // 25 bytes cannot yield these sizes; an attempt to set them aside would abort under ASan.
  for (int power : {33, 40, 50, 62}) {
    std::string content = pattern(8, static_cast<unsigned>(power));
    Digest d = plant(content, raw_frame(content, uint64_t{1} << power));
    EXPECT_EQ(error_of(d), "io: Data corruption detected") << power;
    EXPECT_EQ(streamed(d), "io: Data corruption detected") << power;
  }
  // Within a file of many frames, a later frame's claim is weighed against what follows it.
  std::string a = pattern(1000, 1), b = pattern(1000, 2);
  Digest d = plant(a + b, raw_frame(a, a.size()) + raw_frame(b, uint64_t{1} << 40));
  EXPECT_EQ(error_of(d), "io: Data corruption detected");
  EXPECT_EQ(streamed(d), "io: Data corruption detected");
}

TEST_F(BlobStoreTest, ManyFramesReadJoined) {
  std::string content = pattern(size_t{1} << 20, 9), file;
  constexpr size_t kFrames = 4096;
  const size_t step = content.size() / kFrames;
  for (size_t at = 0; at < content.size(); at += step) {
    std::string piece = content.substr(at, step);
    file += at == content.size() / 2 ? frame_without_size(piece) : raw_frame(piece, piece.size());
  }
  Digest d = plant(content, file);
  EXPECT_TRUE(store_->cas->get(d) == content);
  EXPECT_TRUE(streamed(d) == content);
}

TEST_F(BlobStoreTest, OnlyRegularFilesAreRead) {
  // Each would block the open or the reads, or never end, if it were read.
  Digest d = Digest::of("content");
  fs::path file = file_of(d);
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo((file.parent_path() / "fifo").c_str(), 0666), 0);
  std::vector<std::function<void()>> make = {
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); },
      [&] { fs::create_directory(file); },
      [&] { fs::create_symlink("fifo", file); },
      [&] { fs::create_symlink("/dev/zero", file); },
  };
  for (size_t i = 0; i < make.size(); ++i) {
    make[i]();
    EXPECT_EQ(error_of(d), "io: " + file.string() + " is not a regular file") << i;
    EXPECT_EQ(streamed(d), "io: " + file.string() + " is not a regular file") << i;
    fs::remove(file);
  }
  EXPECT_EQ(store_->cas->put("content"), d) << "a put finds the name taken and writes nothing";
}

// Content read in pieces that, while the blob is being written, notes the temporary files
// beside the blob's final name.
class WatchingSource final : public BlobSource {
 public:
  WatchingSource(std::string content, fs::path dir)
      : content_(std::move(content)), dir_(std::move(dir)) {}
  std::vector<std::string> seen;  // the temporary names present during the second read
  SourceStamp stamp_now() override { return SourceStamp{content_.size()}; }
  size_t read_at(uint64_t at, std::span<char> buf) override {
    if (at == 0 && ++reads_ == 2) {
      for (const auto& e : fs::directory_iterator(dir_)) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) seen.push_back(name);
      }
      std::sort(seen.begin(), seen.end());
    }
    size_t n = std::min<size_t>(buf.size(), content_.size() - at);
    std::memcpy(buf.data(), content_.data() + at, n);
    return n;
  }

 private:
  std::string content_;
  fs::path dir_;
  int reads_ = 0;
};

TEST_F(BlobStoreTest, TakenTemporaryNamesAreSkipped) {
  const std::string pid = std::to_string(::getpid());
  store_->cas->put("first");  // draws 1
  store_->cas->put("first");  // already stored: draws nothing
  // Another writer with this process id holds numbers 2 and 3 for the next content, one large
  // enough to be read twice.
  std::string content = pattern(1 << 20, 4);
  Digest d = Digest::of(content);
  fs::path dir = file_of(d).parent_path();
  fs::create_directories(dir);
  std::string hex(d.hex());
  write_file(dir / (hex + ".tmp." + pid + ".2"), "another writer's frame", Sync::no);
  fs::create_directory(dir / (hex + ".tmp." + pid + ".3"));
  WatchingSource source(content, dir);
  EXPECT_EQ(store_->cas->put_from(source).digest, d);
  EXPECT_EQ(source.seen,
            (std::vector<std::string>{hex + ".tmp." + pid + ".2", hex + ".tmp." + pid + ".3",
                                      hex + ".tmp." + pid + ".4"}));
  EXPECT_EQ(test::read_text(dir / (hex + ".tmp." + pid + ".2")), "another writer's frame");
  EXPECT_TRUE(fs::is_directory(dir / (hex + ".tmp." + pid + ".3")));
  EXPECT_EQ(store_->cas->get(d), content);
}

TEST_F(BlobStoreTest, BrokenFilesFail) {
  Digest d = Digest::of("payload");
  store_->cas->put("payload");
  std::string frame = test::read_text(file_of(d));
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "io: incomplete frame"},
      {frame.substr(0, frame.size() - 1), "io: incomplete frame"},
      {frame + "garbage!", "io: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    write_file(file_of(d), c.bytes, Sync::no);
    EXPECT_EQ(error_of(d), c.message);
  }
}

TEST_F(BlobStoreTest, StreamedReadChecksTheDigestAtTheEnd) {
  std::string a = pattern(500000, 1), b = pattern(500000, 2);
  Digest da = store_->cas->put(a), db = store_->cas->put(b);
  write_file(file_of(da), test::read_text(file_of(db)), Sync::no);
  std::string seen;
  try {
    store_->cas->get_to(da, [&](std::string_view piece) { seen += piece; });
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()),
              "CAS integrity check failed for blob " + da.str() + " on disk hashes to " + db.str());
  }
  EXPECT_EQ(seen, b);  // handed over before the check, for the caller to discard
}

// Content read in pieces that another writer changes between the reads and during them. Each
// read from the start moves it on to the next of `shown` (the last staying): the looks before a
// read show what that read begins with, and the one look after it shows how it ended.
class ChangingSource final : public BlobSource {
 public:
  // What one read finds: the look it begins with (its size, and a version standing for the
  // file's times), then `bytes`, which end before that size when the file is cut during the
  // read, followed by `sparse` zero bytes (a file extended without being written), and the look
  // once it has ended (by default the file has held still).
  struct Shown {
    std::string bytes;
    uint64_t size;
    uint64_t sparse = 0;
    uint64_t version = 0;
    std::optional<SourceStamp> after = std::nullopt;
    uint64_t blocks = 0;
  };
  // A version of its own for each content.
  static uint64_t version_of(std::string_view bytes) {
    return std::hash<std::string_view>{}(bytes);
  }
  static SourceStamp stamp(uint64_t size, uint64_t version, uint64_t blocks = 0) {
    return SourceStamp{
        size, {static_cast<int64_t>(version), 0, static_cast<int64_t>(version), 0}, blocks};
  }
  static Shown whole(std::string bytes) {
    uint64_t size = bytes.size(), version = version_of(bytes);
    return Shown{std::move(bytes), size, 0, version};
  }
  // Extended by `by` bytes without being written, after the look the read began with.
  static Shown growing(std::string bytes, uint64_t by) {
    uint64_t size = bytes.size(), version = version_of(bytes);
    return Shown{std::move(bytes), size, by, version, stamp(size + by, version + 1)};
  }
  // Cut to `bytes` during a read that began at `size`.
  static Shown cut(std::string bytes, uint64_t size) {
    uint64_t version = version_of(bytes);
    uint64_t now = bytes.size();
    return Shown{std::move(bytes), size, 0, version, stamp(now, version + 1)};
  }
  // Empty while it still holds disk blocks, its times those of `changed`.
  static Shown emptied(std::chrono::system_clock::time_point changed) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(changed.time_since_epoch());
    return Shown{"", 0, 0, static_cast<uint64_t>(seconds.count()), std::nullopt, 8};
  }
  // Whole, but its times moved during the read.
  static Shown touched(std::string bytes) {
    Shown s = whole(std::move(bytes));
    s.after = stamp(s.size, s.version + 1);
    return s;
  }

  explicit ChangingSource(std::vector<Shown> shown, SizeIsLength sized = SizeIsLength::yes)
      : shown_(std::move(shown)), sized_(sized) {}
  // The `n`th read (from 1) gets its first piece `by` after it asks for it, as when the reading
  // thread is held up or the disk is slow.
  void make_late(size_t n, std::chrono::milliseconds by) {
    late_read_ = n;
    late_by_ = by;
  }
  SizeIsLength size_is_length() const override { return sized_; }
  SourceStamp stamp_now() override {
    if (after_due_) {
      after_due_ = false;
      const Shown& now = shown_[current_];
      return now.after ? *now.after : stamp(now.size, now.version, now.blocks);
    }
    const Shown& next = shown_[std::min(began_.size(), shown_.size() - 1)];
    return stamp(next.size, next.version, next.blocks);
  }
  size_t read_at(uint64_t at, std::span<char> buf) override {
    if (at == 0) {
      current_ = std::min(began_.size(), shown_.size() - 1);
      after_due_ = true;
      if (began_.size() + 1 == late_read_) std::this_thread::sleep_for(late_by_);
      began_.push_back(std::chrono::steady_clock::now());
    }
    const Shown& now = shown_[current_];
    size_t n = 0;
    if (at < now.bytes.size()) {
      n = std::min<size_t>(buf.size(), now.bytes.size() - at);
      std::memcpy(buf.data(), now.bytes.data() + at, n);
    } else if (at < now.bytes.size() + now.sparse) {
      n = static_cast<size_t>(std::min<uint64_t>(buf.size(), now.bytes.size() + now.sparse - at));
      std::memset(buf.data(), 0, n);
    }
    bytes_read_ += n;
    return n;
  }
  // Reads from the start.
  size_t reads() const { return began_.size(); }
  uint64_t bytes_read() const { return bytes_read_; }
  // How long after the one before it the last read took its first piece.
  std::chrono::steady_clock::duration last_gap() const {
    return began_.size() < 2 ? std::chrono::steady_clock::duration::zero()
                             : began_.back() - began_[began_.size() - 2];
  }

 private:
  std::vector<Shown> shown_;
  SizeIsLength sized_;
  std::vector<std::chrono::steady_clock::time_point> began_;
  size_t late_read_ = 0;
  std::chrono::milliseconds late_by_{};
  size_t current_ = 0;
  bool after_due_ = false;
  uint64_t bytes_read_ = 0;
};

using Shown = ChangingSource::Shown;

TEST_F(BlobStoreTest, SourcesAreStoredUnderTheDigestOfWhatWasStored) {
  // Each case with content of its own unless it says otherwise: content already stored is not
  // read a second time.
  auto one = [](unsigned seed) { return pattern(3 << 20, seed); };
  auto whole = ChangingSource::whole;
  struct Case {
    std::vector<Shown> shown;
    std::string stored;
    size_t reads;
  } cases[] = {
      {{whole(one(1))}, one(1), 2},
      {{whole(one(1))}, one(1), 1},                           // known: hashed only
      {{whole(one(2)), whole(one(2) + "grown")}, one(2), 2},  // the size hashed is what is read
      // Changed between the reads: two more reads settle what it holds now.
      {{whole(one(3)), whole(one(4))}, one(4), 4},
      {{whole(one(6)), whole(one(1))}, one(1), 4},  // changed into content stored already: kept
      {{whole(one(5)), whole(one(5).substr(0, 10))}, one(5).substr(0, 10), 4},  // cut short
      // Shorter at each read: settles once two reads find the same.
      {{whole(one(7)), whole(one(7).substr(0, 2 << 20)), whole(one(7).substr(0, 1 << 20)),
        whole(one(7).substr(0, 9))},
       one(7).substr(0, 9),
       5},
      {{whole("")}, "", 1},
  };
  std::set<std::string> stored_digests;
  struct stat kept;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ChangingSource source(cases[i].shown);
    StoredBlob stored = store_->cas->put_from(source);
    EXPECT_EQ(stored.digest, Digest::of(cases[i].stored)) << i;
    EXPECT_EQ(stored.size, cases[i].stored.size()) << i;
    EXPECT_EQ(source.reads(), cases[i].reads) << i;
    EXPECT_TRUE(store_->cas->get(stored.digest) == cases[i].stored) << i;
    stored_digests.insert(stored.digest.str());
    if (i == 0) {
      ASSERT_EQ(::stat(file_of(stored.digest).c_str(), &kept), 0);
    }
  }
  struct stat now;
  ASSERT_EQ(::stat(file_of(Digest::of(one(1))).c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, kept.st_ino);
  // Only the contents stored have blob files, each under its own digest, and no temporary file
  // is left.
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "store/blobs")) {
    if (e.is_regular_file()) files.insert("sha256:" + e.path().stem().string());
  }
  EXPECT_EQ(files, stored_digests);
}

// A file that another process writes while it is stored: grown, cut, rewritten and touched at
// chosen points of the reads, small (read once into memory) and large (read in pieces; 6 MiB is
// compressed in parallel). No read goes past the size the file showed as it began, and what is
// stored is always a content the file held with its size and times unchanged, or a prefix of a
// file only appended to; a file that never holds still fails, naming no content as held.
TEST_F(BlobStoreTest, ChangingSourcesAreStoredOnlyOnceSettled) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  std::string small = pattern(100, 1), small_b = pattern(80, 2);
  std::string large_b = pattern(3 << 20, 3);
  auto whole = ChangingSource::whole;
  auto cut = ChangingSource::cut;
  struct Case {
    std::string what;
    std::vector<Shown> shown;
    std::optional<std::string> stored;  // nullopt: the put fails
    size_t reads;
    uint64_t most_read;      // bytes
    bool confirmed = false;  // settled by a read confirming another after a change
  };
  std::vector<Case> cases = {
      {"small, quiet", {whole(small)}, small, 1, 100},
      // Appended to: its first bytes, read again, are what it held.
      {"small, grown past its size before its read",
       {ChangingSource::growing(small, kGiB)},
       small,
       2,
       200},
      {"small, grows at every read",
       {ChangingSource::growing(small, kGiB), ChangingSource::growing(small, 2 * kGiB)},
       small,
       2,
       200},
      {"small, rewritten at the same size during its read",
       {ChangingSource::touched(small), whole(small_b + pattern(20, 9))},
       small_b + pattern(20, 9),
       3,
       300,
       true},
      {"small, cut while read, then rewritten",
       {cut(small.substr(0, 50), 100), whole(small_b)},
       small_b,
       3,
       210,
       true},
      {"small, cut at every read", {cut(small.substr(0, 50), 100)}, std::nullopt, 7, 350},
      {"small, cut, then large",
       {cut(small.substr(0, 50), 100), whole(large_b)},
       large_b,
       3,
       50 + 2 * large_b.size(),
       true},
  };
  for (size_t size : {size_t{2} << 20, size_t{6} << 20}) {
    auto v = [&](unsigned seed, size_t n = 0) {
      return pattern(n ? n : size, seed * 100 + static_cast<unsigned>(size >> 20));
    };
    std::string torn = v(4).substr(0, size / 2) + v(5).substr(size / 2);
    std::vector<Shown> never_settles;  // a new version at every look
    for (unsigned seed = 30; seed < 50; ++seed) never_settles.push_back(whole(v(seed)));
    // A log emptied in place and growing again, 200 bytes a read.
    std::string log = v(8, size / 2);
    auto logged = [&](size_t n) { return log + std::string(n * 200, 'L'); };
    std::string name = std::to_string(size >> 20) + " MiB, ";
    std::vector<Case> more = {
        {"quiet", {whole(v(1))}, v(1), 2, 2 * size},
        {"grows at every read",
         {ChangingSource::growing(v(2), kGiB), ChangingSource::growing(v(2), 2 * kGiB)},
         v(2),
         2,
         2 * size},
        // The second read finds other bytes: two more settle what the file holds now.
        {"rewritten at the same size before the second read",
         {whole(v(23)), whole(v(24))},
         v(24),
         4,
         4 * size,
         true},
        // Its times show the change: the second read is not made, and the bytes, alike, are
        // still read again and confirmed.
        {"rewritten at the same size during the first read, its times alone moved",
         {ChangingSource::touched(v(25)), whole(v(25))},
         v(25),
         3,
         3 * size,
         true},
        {"cut during the first read and written back",
         {cut(v(3).substr(0, size / 2), size), whole(v(3))},
         v(3),
         3,
         size / 2 + 2 * size,
         true},
        {"rewritten at the same size during the second read",
         {whole(v(4)), ChangingSource::touched(torn), whole(v(5))},
         v(5),
         4,
         4 * size,
         true},
        {"rewritten and grown, then cut during the first read after",
         {whole(v(6)), whole(v(7, size + size / 2)),
          cut(v(7, size + size / 2).substr(0, 1 << 20), size + size / 2),
          whole(v(7, size + size / 2).substr(0, 100000))},
         v(7, size + size / 2).substr(0, 100000),
         5,
         2 * size + (1 << 20) + 200000,
         true},
        // The states a save in place passes through: the empty one confirms only another empty
        // one, the part written one is a prefix of the next and confirms nothing.
        {"saved in place: caught empty, then part written",
         {whole(v(20)), whole(v(21)), whole(""), whole(v(22).substr(0, size / 2)), whole(v(22))},
         v(22),
         6,
         4 * size + size / 2,
         true},
        // A log emptied between the first two reads: it keeps growing from its new start, and a
        // content its reads found as the start of the next ones settles.
        {"a log emptied and growing again",
         {whole(v(9)), cut(log, size), whole(logged(1)), whole(logged(2)), whole(logged(3))},
         logged(2),
         5,
         size + log.size() + 3 * log.size() + 1200,
         true},
        {"never settles", never_settles, std::nullopt, 8, 8 * size},
    };
    for (Case& c : more) {
      c.what = name + c.what;
      cases.push_back(std::move(c));
    }
  }
  for (const Case& c : cases) {
    ChangingSource source(c.shown);
    // The read that gets confirmed is held up before its first piece: the wait is counted from
    // when it had that piece, not from when it asked.
    if (c.confirmed) source.make_late(c.reads - 1, std::chrono::milliseconds(8));
    if (c.stored) {
      StoredBlob stored = store_->cas->put_from(source);
      EXPECT_EQ(stored.digest.str(), Digest::of(*c.stored).str()) << c.what;
      EXPECT_EQ(stored.size, c.stored->size()) << c.what;
      EXPECT_TRUE(store_->cas->get(stored.digest) == *c.stored) << c.what;
    } else {
      try {
        store_->cas->put_from(source);
        ADD_FAILURE() << c.what << ": stored";
      } catch (const SourceUnsettled& e) {
        EXPECT_EQ(std::string(e.what()), "io: file kept changing while it was read") << c.what;
      }
    }
    EXPECT_EQ(source.reads(), c.reads) << c.what;
    EXPECT_EQ(source.bytes_read(), c.most_read) << c.what;
    // A read that confirms one after a change looks at the source long enough after it that a
    // save's passing moments (empty, part written) cannot confirm each other.
    if (c.confirmed) {
      EXPECT_GE(source.last_gap(), std::chrono::milliseconds(10)) << c.what;
    }
  }
  // Every file left is a blob named by what it holds: no temporary or scratch file stays.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "store/blobs")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().extension(), ".zst") << e.path();
    EXPECT_NO_THROW(store_->cas->get(Digest::parse("sha256:" + e.path().stem().string())))
        << e.path();
  }
}

// A file found empty while it still holds disk blocks, and changed in the last second, is most
// often being truncated by a save in place: it is read again, and what the save wrote settles.
// One that has been so for long (preallocated) is stored empty at once.
TEST_F(BlobStoreTest, AFileEmptiedJustNowWithBlocksLeftIsReadAgain) {
  auto now = std::chrono::system_clock::now();
  std::string saved = pattern(100, 7);
  ChangingSource truncated({ChangingSource::emptied(now), ChangingSource::whole(saved)});
  EXPECT_EQ(store_->cas->put_from(truncated).digest, Digest::of(saved));
  EXPECT_EQ(truncated.reads(), 3u);
  ChangingSource kept({ChangingSource::emptied(now - std::chrono::hours(1))});
  EXPECT_EQ(store_->cas->put_from(kept).digest, Digest::of(""));
  EXPECT_EQ(kept.reads(), 1u);
}

// A source whose size is not its length (a procfs or sysfs file) is read once, to its end,
// whatever size it shows and whatever it holds at the next read; one that has no end within
// 64 MiB fails. The memory store reads into memory, the store on disk into a copy past 1 MiB.
TEST_F(BlobStoreTest, SourcesWhoseSizeIsNotTheirLengthAreReadToTheirEnd) {
  std::string text = "tty drivers\n", large = pattern(3 << 20, 5);
  struct Case {
    std::string what;
    std::vector<Shown> shown;
    std::optional<std::string> stored;  // nullopt: the put fails
  } cases[] = {
      {"size 0", {Shown{text, 0}}, text},
      {"a page, holding less", {Shown{text, 4096}}, text},
      {"a page, changing at every read", {Shown{text, 4096}, Shown{"other", 4096}}, text},
      {"larger than a piece", {Shown{large, 0}}, large},
      {"endless", {Shown{"", 0, (64u << 20) + 1}}, std::nullopt},
  };
  test::MemoryBlobStore memory;
  for (BlobStore* store :
       {static_cast<BlobStore*>(store_->cas.get()), static_cast<BlobStore*>(&memory)}) {
    for (const Case& c : cases) {
      ChangingSource source(c.shown, SizeIsLength::no);
      if (c.stored) {
        StoredBlob stored = store->put_from(source);
        EXPECT_EQ(stored.size, c.stored->size()) << c.what;
        EXPECT_TRUE(store->get(stored.digest) == *c.stored) << c.what;
      } else {
        EXPECT_EQ(test::error_text([&] { store->put_from(source); }),
                  "io: file has no end within 64 MiB, the most read of a file whose size is not "
                  "its length")
            << c.what;
      }
      EXPECT_EQ(source.reads(), 1u) << c.what;
    }
  }
}

// A child made by fork() has none of the parent's compression threads: it must still store large
// blobs, and end normally (winding down this thread's state) without touching the parent's.
TEST_F(BlobStoreTest, LargeBlobsInAForkedChild) {
  auto big = [](unsigned seed) {
    std::string b(size_t{5} << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) {
      b[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    }
    return b;
  };
  store_->cas->put(big(1));
  for (bool put_in_child : {true, false}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      if (put_in_child) {
        std::string b = big(2);
        ok = store_->cas->get(store_->cas->put(b)) == b;
      }
      std::exit(ok ? 0 : 1);
    }
    int status = 0;
    for (int waited_ms = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
      if (waited_ms > 60000) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "child hung (put_in_child=" << put_in_child << ")";
      }
      ::usleep(10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "put_in_child=" << put_in_child << " status=" << status;
  }
}

// A process killed after its batched puts renamed their files but before the batch synced
// their directories leaves whole blobs under final names and no temporary files; putting the
// same contents again finds them. The batch also makes a fan-out directory that went missing.
TEST_F(BlobStoreTest, KilledBetweenTheRenamesAndTheDirectorySyncs) {
  auto content = [](int i) { return "blob " + std::to_string(i) + std::string(size_t(i), 'x'); };
  constexpr int kBlobs = 200;
  fs::remove_all(file_of(Digest::of(content(0))).parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    BatchedBlobStore batched(*store_->cas);
    for (int i = 0; i < kBlobs; ++i) batched.put(content(i));
    char done = 1;
    (void)!::write(ready[1], &done, 1);
    std::raise(SIGKILL);
    std::_Exit(1);
  }
  ::close(ready[1]);
  char done = 0;
  EXPECT_EQ(::read(ready[0], &done, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "store/blobs")) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<fs::path> before = files();
  EXPECT_EQ(before.size(), size_t{kBlobs});
  for (const fs::path& f : before) EXPECT_EQ(f.extension(), ".zst") << f;
  for (int i = 0; i < kBlobs; ++i) {
    EXPECT_EQ(store_->cas->get(Digest::of(content(i))), content(i)) << i;
    EXPECT_EQ(store_->cas->put(content(i)), Digest::of(content(i)));
  }
  EXPECT_EQ(files(), before);
}

TEST_F(BlobStoreTest, MalformedDigestTextsNeverBecomePaths) {
  auto* local = dynamic_cast<LocalBlobStore*>(store_->cas.get());
  ASSERT_NE(local, nullptr);
  for (std::string text : {std::string("sha256:/etc/passwd"), std::string("sha256:../../x"),
                           std::string("sha256:"), "sha256:" + std::string(62, '0') + "/."}) {
    EXPECT_THROW(local->blob_path(Digest(text)), StoreError) << text;
    EXPECT_THROW(store_->cas->get(Digest(text)), StoreError) << text;
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "store/blobs/sha256"));
}

TEST_F(BlobStoreTest, NulInRootFailsCleanly) {
  auto store = std::make_shared<LocalBlobStore>(std::string("bad\0root", 8));
  try {
    store->put("x");
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "io: file name contained an unexpected NUL byte");
  }
}

TEST(DirSize, CountsRegularFilesOnly) {
  test::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "a/b");
  write_file(dir / "a/b/f", std::string(100, 'x'), Sync::no);
  write_file(dir / "g", std::string(7, 'x'), Sync::no);
  fs::create_symlink(dir / "g", dir / "a/link");
  EXPECT_EQ(dir_size(dir), 107u);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
}

}  // namespace
}  // namespace qn
