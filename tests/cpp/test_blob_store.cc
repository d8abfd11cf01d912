#include "core/local_blob_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "core/blob_encoder.h"
#include "core/file_io.h"
#include "core/store.h"
#include "core/store_error.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-blob-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = QnStore::open(dir_ / "store");
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  fs::path dir_;
  std::shared_ptr<QnStore> store_;
};

TEST_F(BlobStoreTest, ConcatenatedFramesReadJoined) {
  std::string joined = encode_blob("hello ") + encode_blob("world");
  Digest d = Digest::of("hello world");
  fs::create_directories(file_of(d).parent_path());
  write_file(file_of(d), joined, Sync::no);
  EXPECT_EQ(store_->cas->get(d), "hello world");
}

TEST_F(BlobStoreTest, BrokenFilesFail) {
  Digest d = Digest::of("payload");
  store_->cas->put("payload");
  std::string frame = read_file(file_of(d));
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

TEST_F(BlobStoreTest, LargeBlobsRoundTrip) {
  // Below and above the size from which compression runs in parallel jobs.
  for (size_t size : {size_t{3} << 20, size_t{9} << 20}) {
    std::string big(size, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    Digest d = store_->cas->put(big);
    EXPECT_EQ(store_->cas->get(d), big);
    EXPECT_TRUE(store_->cas->has(d));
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
  char tmpl[] = "/tmp/qn-size-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::create_directories(dir / "a/b");
  write_file(dir / "a/b/f", std::string(100, 'x'), Sync::no);
  write_file(dir / "g", std::string(7, 'x'), Sync::no);
  fs::create_symlink(dir / "g", dir / "a/link");
  EXPECT_EQ(dir_size(dir), 107u);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qn
