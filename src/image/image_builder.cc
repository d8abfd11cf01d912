/*
 * Stores a snapshot's layers through a blob store and assembles the manifest that names them.
 * store_image_layers captures the directory, builds the environment, trace and ledger blobs from
 * ImageReads, and stores the fixed documents. Each read comes after the stores that precede it.
 * build_image sends all of this through a BatchedBlobStore whose directory syncs run on the worker
 * pool, and flushes it before put_manifest stores the manifest.
 */
#include "image/image_builder.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/batched_blob_store.h"
#include "core/input_error.h"
#include "core/json/writer.h"
#include "core/manifest_io.h"
#include "core/store_error.h"
#include "effects/ledger.h"
#include "effects/session_secret.h"
#include "world/capture.h"
#include "world/env_document.h"
#include "world/worker_pool.h"

namespace qn {
namespace {

constexpr std::string_view kVersion = QN_VERSION;
constexpr std::string_view kFingerprint = "qn-py";
// The documents below are the same in every image; their bytes are written out rather than
// built, since a writer with another key order would give another digest.
constexpr std::string_view kProcsDocument =
    "{\"kind\":\"procs.unsupported.v1\",\"note\":\"qn-py does not yet capture in-flight "
    "subprocesses\",\"unsupported_on\":\"macos\"}";
constexpr std::string_view kModelDocument =
    "{\"diff\":{\"adapters\":[],\"kind\":\"lora\"},\"layout\":\"model.diff.v1\"}";
constexpr std::string_view kCacheLayout = "paged-batchinvariant-v1";
constexpr std::string_view kCacheDocument =
    "{\"dtype\":\"bf16\",\"head_dim\":0,\"layout\":\"paged-batchinvariant-v1\",\"logical_seqs\":[],"
    "\"n_heads\":0,\"n_layers\":0,\"page_size_tokens\":16,\"pages\":[]}";

// Paths and patterns left out of every capture, handed to capture_tree as CaptureOptions::ignore.
const std::vector<std::string> kIgnore = {
    ".git/objects",  "target",      "node_modules", ".qncid", "__pycache__",
    ".pytest_cache", ".mypy_cache", ".ruff_cache",  ".tox",   ".coverage",
    ".venv",         ".DS_Store",   "*.pyc",        "*.pyo",
};

std::string env_blob(const ImageInput& input, ImageReads& reads) {
  ScrubPatterns patterns = compile_scrub_patterns(input.default_scrub_env,
                                                  input.scrub_env ? &*input.scrub_env : nullptr);
  // One budget object serves every variable name checked for this document.
  ScrubBudget budget(kScrubBudgetTicks);
  std::map<std::string, std::string> vars;
  reads.each_env_var([&](std::string name, std::string value) {
    if (is_secret_name(patterns, budget, name)) value = "<redacted>";
    // The map orders variables by name for the document; a name handed on twice keeps its last
    // value.
    vars[std::move(name)] = std::move(value);
  });
  return env_document(input.root.native(), vars);
}

// One line per message, {"content":...,"role":...} with the keys in byte order.
std::string trace_blob(ImageReads& reads) {
  std::string out;
  reads.each_message([&](std::string_view role, std::string_view content) {
    // Each writer appends to the same out, so lines accumulate in message order.
    json::Writer w(out);
    w.begin_object().key("content").string(content).key("role").string(role).end_object();
    out += '\n';
  });
  return out;
}

Digest store_ledger(ImageReads& reads, BlobStore& cas) {
  SessionSecret secret = load_session_secret();
  Ledger ledger(std::move(secret.bytes));
  reads.each_effect([&](const EffectRecord& record) { append_effect(ledger, record); });
  // The unmarked blob is written first either way; with a drawn key the same entries are written
  // again under the tamper-detection header, and that second digest is the one returned.
  Digest plain = ledger.write_blob(cas);
  if (!secret.drawn) return plain;
  // The unmarked blob stays in the store too, named by nothing.
  return ledger.write_blob(cas, LedgerHeader::tamper_detection);
}

std::vector<Digest> parse_parents(const std::optional<std::vector<std::string>>& texts) {
  std::vector<Digest> parents;
  // No list yields no parents; otherwise every text must parse, and the first bad one throws
  // InputError with the parse error appended.
  if (!texts) return parents;
  for (const std::string& text : *texts) {
    try {
      parents.push_back(Digest::parse(text));
    } catch (const StoreError& e) {
      throw InputError(std::string("bad parent CID: ") + e.what());
    }
  }
  return parents;
}

}  // namespace

Manifest store_image_layers(const ImageInput& input, ImageReads& reads,
                            const std::filesystem::path& store_root, BlobStore& cas) {
  CaptureOptions options;
  options.root = input.root;
  options.ignore = kIgnore;
  options.store_root = store_root;
  Digest fs = capture_tree(options, cas);
  Digest env = cas.put(env_blob(input, reads));
  Digest procs = cas.put(kProcsDocument);
  Digest trace = cas.put(trace_blob(reads));
  Digest ledger = store_ledger(reads, cas);
  Digest diff = cas.put(kModelDocument);
  // The base-model blob holds only "base:" followed by the agent kind, so images of the same kind
  // share it.
  Digest base = cas.put("base:" + input.agent_kind);
  Digest cache = cas.put(kCacheDocument);

  Manifest m;
  m.agent = AgentInfo{input.agent_kind, std::string(kVersion), std::string(kFingerprint)};
  m.model = ModelLayer{base, diff};
  m.cache = CacheLayer{std::string(kCacheLayout), cache};
  m.world = WorldLayer{fs, env, procs};
  m.effects = EffectsLayer{ledger};
  m.trace = TraceLayer{trace};
  m.created_at = Timestamp::now();
  // Parents are parsed last, so a bad parent CID is reported only after every layer is already in
  // the store.
  m.parents = parse_parents(input.parents);
  return m;
}

Digest build_image(const QnStore& store, const ImageInput& input, ImageReads& reads) {
  std::shared_ptr<BlobStore> cas = store.cas;
  // The image's blobs leave their directory syncs to one batch, flushed before the manifest
  // that names them is stored: the image is never durable before its blobs.
  BatchedBlobStore batched(*cas, [](size_t count, const std::function<void(size_t)>& item) {
    // Each item of the batch runs as one task of the shared worker pool's for_each.
    WorkerPool::instance().for_each(count, item);
  });
  Manifest manifest = store_image_layers(input, reads, store.root, batched);
  batched.flush();
  return put_manifest(store, manifest);
}

}  // namespace qn
