// What the C++ tests share: a temporary directory, a blob store in memory, wrappers that count or
// fail a store's calls, small file helpers and the text of a thrown StoreError.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/blob_store.h"
#include "core/store_error.h"

namespace qn::test {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it, read-only
// directories included.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qn-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;  // owns the directory
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Blobs in a map; a missing blob is the io error a file store gives. Thread safety: every call
// may run on any thread.
class MemoryBlobStore final : public BlobStore {
 public:
  Digest put(std::string_view bytes) override {
    Digest d = Digest::of(bytes);
    std::lock_guard lock(mutex_);
    blobs_.emplace(d.str(), std::string(bytes));
    return d;
  }
  std::string get(const Digest& digest) override {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(digest.str());
    if (it == blobs_.end()) throw StoreError::io_errno(ENOENT);
    return it->second;
  }
  bool has(const Digest& digest) override {
    std::lock_guard lock(mutex_);
    return blobs_.count(digest.str()) != 0;
  }
  uint64_t physical_bytes() override { return 0; }
  size_t count() {
    std::lock_guard lock(mutex_);
    return blobs_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> blobs_;
};

// Forwards every call to `inner` and counts the puts, and the gets per digest. Thread safety:
// that of `inner`; the counts are kept under a lock.
class CountingBlobStore final : public BlobStore {
 public:
  explicit CountingBlobStore(BlobStore& inner) : inner_(inner) {}

  Digest put(std::string_view bytes) override {
    {
      std::lock_guard lock(mutex_);
      ++puts_;
    }
    return inner_.put(bytes);
  }
  std::string get(const Digest& digest) override {
    {
      std::lock_guard lock(mutex_);
      ++gets_[digest.str()];
    }
    return inner_.get(digest);
  }
  bool has(const Digest& digest) override { return inner_.has(digest); }
  uint64_t physical_bytes() override { return inner_.physical_bytes(); }

  int puts() {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  // Gets per digest text.
  std::map<std::string, int> gets() {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  int gets_of(const Digest& d) {
    std::lock_guard lock(mutex_);
    auto it = gets_.find(d.str());
    return it == gets_.end() ? 0 : it->second;
  }
  int total_gets() {
    int n = 0;
    for (const auto& [digest, count] : gets()) n += count;
    return n;
  }
  void clear_gets() {
    std::lock_guard lock(mutex_);
    gets_.clear();
  }

 private:
  BlobStore& inner_;
  std::mutex mutex_;
  int puts_ = 0;
  std::map<std::string, int> gets_;
};

// Forwards every call to `inner`, except that a put of exactly `poison` throws
// StoreError::io(`message`). Thread safety: that of `inner`.
class FailingBlobStore final : public BlobStore {
 public:
  FailingBlobStore(BlobStore& inner, std::string poison, std::string message)
      : inner_(inner), poison_(std::move(poison)), message_(std::move(message)) {}

  Digest put(std::string_view bytes) override {
    if (bytes == poison_) throw StoreError::io(message_);
    return inner_.put(bytes);
  }
  std::string get(const Digest& d) override { return inner_.get(d); }
  bool has(const Digest& d) override { return inner_.has(d); }
  uint64_t physical_bytes() override { return inner_.physical_bytes(); }

 private:
  BlobStore& inner_;
  std::string poison_;
  std::string message_;
};

inline void write_text(const fs::path& p, std::string_view content, mode_t mode = 0644) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

inline std::string read_text(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The what() text of the StoreError `fn` throws, or "<no error>".
template <class Fn>
std::string error_text(Fn&& fn) {
  try {
    fn();
  } catch (const StoreError& e) {
    return e.what();
  }
  return "<no error>";
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace qn::test
