/*
 * Checks that an image build stores each layer blob in a fixed order and names those blobs in the
 * manifest. The checks use a recording blob store, fixed reads and a scoped QN_SESSION_SECRET
 * variable. Each test sets the variable first and then builds a Fixture, whose layers() runs
 * store_image_layers into the recording store. The test then compares the recorded puts with the
 * returned Manifest. The last two tests go through QnStore and build_image to see what reaches
 * disk and how parents are kept.
 */
#include "image/image_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/input_error.h"
#include "core/manifest_io.h"
#include "test_support.h"

namespace qn {
namespace {

using test::MemoryBlobStore;
using test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kPlainHeader = "{\"entries\":1,\"kind\":\"effects.ledger.v1\"}";
constexpr std::string_view kMarkedHeader =
    "{\"entries\":1,\"kind\":\"effects.ledger.v1\",\"verification_mode\":\"tamper-detection\"}";
constexpr std::string_view kProcs =
    "{\"kind\":\"procs.unsupported.v1\",\"note\":\"qn-py does not yet capture in-flight "
    "subprocesses\",\"unsupported_on\":\"macos\"}";
constexpr std::string_view kModel =
    "{\"diff\":{\"adapters\":[],\"kind\":\"lora\"},\"layout\":\"model.diff.v1\"}";
constexpr std::string_view kCache =
    "{\"dtype\":\"bf16\",\"head_dim\":0,\"layout\":\"paged-batchinvariant-v1\",\"logical_seqs\":[],"
    "\"n_heads\":0,\"n_layers\":0,\"page_size_tokens\":16,\"pages\":[]}";

// Every put in the order it came, with the clock read after it. Thread safety: any thread.
class RecordingBlobStore final : public BlobStore {
 public:
  struct Put {
    std::string bytes;
    Timestamp after;
  };

  // Delegates before taking the lock, so the clock is read after the inner store returns. The last
  // put's time is therefore a lower bound for the manifest's created_at.
  Digest put(std::string_view bytes) override {
    Digest d = inner_.put(bytes);
    std::lock_guard lock(mutex_);
    puts_.push_back(Put{std::string(bytes), Timestamp::now()});
    return d;
  }
  std::string get(const Digest& d) override { return inner_.get(d); }
  bool has(const Digest& d) override { return inner_.has(d); }
  // Always reports zero, whatever has been stored.
  uint64_t physical_bytes() override { return 0; }

  // Returns a copy taken under the lock, so callers can index it while other threads keep putting.
  std::vector<Put> puts() {
    std::lock_guard lock(mutex_);
    return puts_;
  }
  // Built from a single puts() snapshot, so the order matches that snapshot.
  std::vector<std::string> put_bytes() {
    std::vector<std::string> out;
    for (const Put& p : puts()) out.push_back(p.bytes);
    return out;
  }

 private:
  MemoryBlobStore inner_;
  std::mutex mutex_;
  std::vector<Put> puts_;
};

EffectRecord one_effect() {
  EffectRecord e;
  e.tool_id = "t";
  e.ts = "2024-01-01T00:00:00Z";
  return e;
}

// Fixed values; a read named in `fail_at` throws before handing on anything.
class FixedReads final : public ImageReads {
 public:
  // API_TOKEN comes back as "<redacted>" in the env document, while PATH keeps its value; see
  // env_doc.
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/bin"}, {"API_TOKEN", "s"}};
  std::vector<std::pair<std::string, std::string>> messages = {{"user", "hi"}};
  std::vector<EffectRecord> effects = {one_effect()};
  // Empty means every read succeeds; otherwise it holds one of "env", "messages" or "effects".
  std::string fail_at;

  void each_env_var(const std::function<void(std::string, std::string)>& f) override {
    fail_if("env");
    for (const auto& [k, v] : env) f(k, v);
  }
  void each_message(const std::function<void(std::string_view, std::string_view)>& f) override {
    fail_if("messages");
    for (const auto& [role, content] : messages) f(role, content);
  }
  void each_effect(const std::function<void(const EffectRecord&)>& f) override {
    fail_if("effects");
    for (const EffectRecord& e : effects) f(e);
  }

 private:
  void fail_if(std::string_view step) const {
    if (fail_at == step) throw std::runtime_error("read failed");
  }
};

// Sets or unsets QN_SESSION_SECRET for the scope.
class SessionSecretEnv {
 public:
  explicit SessionSecretEnv(const char* value) {
    // Saves the previous value before changing it so the destructor can put it back; an unset
    // variable is unset again afterwards.
    if (const char* old = std::getenv("QN_SESSION_SECRET")) old_ = old;
    if (value) {
      ::setenv("QN_SESSION_SECRET", value, 1);
    } else {
      ::unsetenv("QN_SESSION_SECRET");
    }
  }
  SessionSecretEnv(const SessionSecretEnv&) = delete;  // restores once
  SessionSecretEnv& operator=(const SessionSecretEnv&) = delete;
  ~SessionSecretEnv() {
    if (old_) {
      ::setenv("QN_SESSION_SECRET", old_->c_str(), 1);
    } else {
      ::unsetenv("QN_SESSION_SECRET");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct Fixture {
  TempDir dir;
  ImageInput input;
  FixedReads reads;
  RecordingBlobStore cas;

  Fixture() {
    // The captured root holds one file, a.txt with content "x", which is why the first stored blob
    // is "x".
    fs::create_directory(dir / "work");
    test::write_text(dir / "work" / "a.txt", "x");
    input.agent_kind = "coder";
    input.root = dir / "work";
  }
  // Blobs go to the recording cas, and tests read them back through cas.puts().
  Manifest layers() { return store_image_layers(input, reads, dir / "store", cas); }
};

// Expected env document: keys in sorted order, cwd taken from the path's native string, and the
// token value redacted.
std::string env_doc(const fs::path& cwd) {
  return "{\"cwd\":\"" + cwd.native() +
         "\",\"kind\":\"env.v1\",\"vars\":{\"API_TOKEN\":\"<redacted>\",\"PATH\":\"/bin\"}}";
}

TEST(ImageBuilder, StoresEveryLayerInOrderAndNamesThemInTheManifest) {
  SessionSecretEnv secret(nullptr);
  Fixture f;
  Manifest m = f.layers();
  std::vector<RecordingBlobStore::Put> puts = f.cas.puts();
  // Ten puts with no secret: file, tree, env, procs, trace, two ledgers, model diff, base and
  // cache layout.
  ASSERT_EQ(puts.size(), 10u);
  // The ledger body starts at the first newline. Both ledger blobs must share that body and differ
  // only in their header line.
  std::string ledger = puts[5].bytes.substr(puts[5].bytes.find('\n'));
  std::vector<std::string> expected = {
      "x",
      puts[1].bytes,  // the tree document, whose bytes the capture's tests pin
      env_doc(f.input.root),
      std::string(kProcs),
      "{\"content\":\"hi\",\"role\":\"user\"}\n",
      std::string(kPlainHeader) + ledger,
      std::string(kMarkedHeader) + ledger,
      std::string(kModel),
      "base:coder",
      std::string(kCache),
  };
  EXPECT_EQ(f.cas.put_bytes(), expected);
  EXPECT_NE(puts[1].bytes.find("\"a.txt\""), std::string::npos) << puts[1].bytes;

  EXPECT_EQ(m.world.fs, Digest::of(puts[1].bytes));
  EXPECT_EQ(m.world.env, Digest::of(expected[2]));
  EXPECT_EQ(m.world.procs, Digest::of(kProcs));
  EXPECT_EQ(m.trace.messages, Digest::of(expected[4]));
  // The manifest names the marked ledger at index 6, not the plain one at index 5.
  EXPECT_EQ(m.effects.ledger, Digest::of(expected[6]));
  EXPECT_EQ(m.model.diff, Digest::of(kModel));
  EXPECT_EQ(m.model.base, Digest::of("base:coder"));
  EXPECT_EQ(m.cache.layout, "paged-batchinvariant-v1");
  EXPECT_EQ(m.cache.manifest, Digest::of(kCache));
  EXPECT_EQ(m.agent.kind, "coder");
  EXPECT_EQ(m.agent.fingerprint, "qn-py");
  EXPECT_TRUE(m.parents.empty());
  // The clock is read for created_at once the cache-layout document is stored.
  EXPECT_GE(m.created_at, puts.back().after);
}

TEST(ImageBuilder, SecretFromTheEnvironmentStoresOneUnmarkedLedger) {
  SessionSecretEnv secret(std::string(64, 'a').c_str());
  Fixture f;
  Manifest m = f.layers();
  std::vector<std::string> puts = f.cas.put_bytes();
  // With the secret set, only the plain ledger is stored, so the count drops to nine and the model
  // diff moves from index 7 to 6.
  ASSERT_EQ(puts.size(), 9u);
  EXPECT_EQ(puts[5].substr(0, puts[5].find('\n')), kPlainHeader);
  EXPECT_EQ(m.effects.ledger, Digest::of(puts[5]));
  EXPECT_EQ(puts[6], kModel);
}

// A read that fails ends the build with the blobs of the steps before it stored.
TEST(ImageBuilder, FailingReadLeavesTheEarlierStepsStored) {
  SessionSecretEnv secret(nullptr);
  const struct {
    const char* step;
    size_t stored;  // file, tree, env, procs, trace
  } cases[] = {{"env", 2}, {"messages", 4}, {"effects", 5}};
  for (const auto& c : cases) {
    Fixture f;
    f.reads.fail_at = c.step;
    EXPECT_THROW(f.layers(), std::runtime_error) << c.step;
    EXPECT_EQ(f.cas.puts().size(), c.stored) << c.step;
  }
}

TEST(ImageBuilder, BadParentIsReportedAfterEveryLayerIsStored) {
  SessionSecretEnv secret(nullptr);
  Fixture f;
  // The first parent is well formed and the second lacks the prefix, so only "abc" is named in the
  // error.
  f.input.parents = std::vector<std::string>{"sha256:" + std::string(64, '0'), "abc"};
  try {
    f.layers();
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_EQ(e.message(), "bad parent CID: invalid digest: missing sha256: prefix in \"abc\"");
  }
  // All ten layers are stored before the parents are checked.
  EXPECT_EQ(f.cas.puts().size(), 10u);

  // Through the store: the layers stay, and no manifest and no images copy is written.
  std::shared_ptr<QnStore> store = QnStore::open(f.dir / "store");
  // The same failure through build_image: afterwards the blob directory holds ten files and the
  // images directory stays empty.
  EXPECT_THROW(build_image(*store, f.input, f.reads), InputError);
  size_t blobs = 0;
  for (const auto& e : fs::recursive_directory_iterator(f.dir / "store" / "blobs")) {
    blobs += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(blobs, 10u);
  EXPECT_TRUE(fs::is_empty(f.dir / "store" / "images"));
}

TEST(ImageBuilder, BuildImageStoresTheManifestWithItsParents) {
  SessionSecretEnv secret(nullptr);
  Fixture f;
  std::shared_ptr<QnStore> store = QnStore::open(f.dir / "store");
  Digest first = build_image(*store, f.input, f.reads);
  // The same parent given twice is kept as two entries in order, not merged.
  f.input.parents = std::vector<std::string>{first.str(), first.str()};
  Digest second = build_image(*store, f.input, f.reads);
  Manifest m = read_manifest(*store, second);
  EXPECT_EQ(m.parents, (std::vector<Digest>{first, first}));
  EXPECT_EQ(m.world.env, Digest::of(env_doc(f.input.root)));
  // The ledger named in the manifest can be fetched from the store's cas.
  EXPECT_TRUE(store->cas->has(m.effects.ledger));
}

}  // namespace
}  // namespace qn
