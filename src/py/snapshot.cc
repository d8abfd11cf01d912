// snapshot_filesystem: capture a directory, the environment, the chat trace and the tool-call
// ledger into a new image.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/batched_blob_store.h"
#include "core/digest.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/manifest.h"
#include "core/manifest_io.h"
#include "effects/ledger.h"
#include "py/args.h"
#include "py/binder.h"
#include "py/env_scrub.h"
#include "py/errors.h"
#include "py/functions.h"
#include "py/py_values.h"
#include "world/capture.h"
#include "world/ignore_rules.h"
#include "world/worker_pool.h"

namespace qn::py {
namespace {

constexpr std::string_view kVersion = "1.0.15";
// Digest used for an args_hash or result_hash that is absent or does not parse.
constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Fixed documents stored for the procs, model-diff and cache layers; identical bytes give the same
// digest in every image.
constexpr std::string_view kProcsDocument =
    "{\"kind\":\"procs.unsupported.v1\",\"note\":\"qn-py does not yet capture in-flight "
    "subprocesses\",\"unsupported_on\":\"macos\"}";
constexpr std::string_view kModelDocument =
    "{\"diff\":{\"adapters\":[],\"kind\":\"lora\"},\"layout\":\"model.diff.v1\"}";
constexpr std::string_view kCacheLayout = "paged-batchinvariant-v1";
constexpr std::string_view kCacheDocument =
    "{\"dtype\":\"bf16\",\"head_dim\":0,\"layout\":\"paged-batchinvariant-v1\",\"logical_seqs\":[],"
    "\"n_heads\":0,\"n_layers\":0,\"page_size_tokens\":16,\"pages\":[]}";

// Patterns containing "*", such as "*.pyc", also act through the glob rule (compile_ignore_globs).
const std::vector<std::string> kIgnore = {
    ".git/objects", "target",    "node_modules", ".qncid", "__pycache__", ".pytest_cache",
    ".mypy_cache",  ".ruff_cache", ".tox",       ".coverage", ".venv",     ".DS_Store",
    "*.pyc",        "*.pyo",
};

// The PyObject* fields are borrowed from bind's results in snapshot_filesystem and stay valid only
// for that call.
struct SnapshotArgs {
  std::shared_ptr<QnStore> store;
  std::string agent_kind;
  std::string fs_root;
  PyObject* env;
  PyObject* messages;
  PyObject* effects = nullptr;  // when absent or None
  bool default_scrub_env = true;
  std::optional<std::vector<std::string>> scrub_env;
  std::optional<std::vector<std::string>> parents;
};

// One JSON object per message, one per line, with "content" written before "role": {"role":
// "user", "content": "hi"} gives {"content":"hi","role":"user"} and a newline. An empty list gives
// an empty blob.
std::string trace_blob(PyObject* messages) {
  std::string out;
  // The size is read afresh and each element held: a key's __eq__ could run Python code.
  for (Py_ssize_t i = 0; i < PyList_Size(messages); ++i) {
    PyRef held = PyRef::borrow(PyList_GetItem(messages, i));
    PyObject* m = held.get();
    require_type(m, PyDict_Check(m), "dict");
    PyObject* role = dict_item(m, "role");
    if (!role) raise(PyExc_ValueError, "message missing 'role'");
    std::string role_text = to_text(role);
    PyObject* content = dict_item(m, "content");
    if (!content) raise(PyExc_ValueError, "message missing 'content'");
    std::string content_text = to_text(content);
    json::Writer w(out);
    w.begin_object().key("content").string(content_text).key("role").string(role_text).end_object();
    out += '\n';
  }
  return out;
}

// A std::map orders the names, so the env document does not depend on the dict's insertion order.
// A redacted variable keeps its name and only its value is replaced.
std::map<std::string, std::string> scrub_env_vars(PyObject* env, ScrubPatterns& patterns) {
  std::map<std::string, std::string> vars;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(env, &pos, &key, &value)) {
    std::string name = to_text(key);
    std::string text = to_text(value);
    if (is_secret_name(patterns, name)) text = "<redacted>";
    vars[std::move(name)] = std::move(text);
  }
  return vars;
}

std::optional<std::string> optional_text(PyObject* dict, std::string_view key) {
  PyObject* v = dict_item(dict, key);
  if (!v) return std::nullopt;
  return to_text(v);
}

// Any other text, including misspellings, is treated as irreversible.
SideEffectClass side_effect_class_of(std::string_view text) {
  if (text == "pure") return SideEffectClass::pure;
  if (text == "idempotent") return SideEffectClass::idempotent;
  if (text == "network-only") return SideEffectClass::network_only;
  return SideEffectClass::irreversible;
}

// An empty string fails to parse too, so an absent args_hash ends up as kEmptyDigest.
Digest digest_or_empty(const std::string& text) {
  try {
    return Digest::parse(text);
  } catch (const StoreError&) {
    return Digest(std::string(kEmptyDigest));
  }
}

// A tool call's time is strict RFC 3339: a four-digit year (no sign) and an explicit offset
// ("Z" or numeric); "UTC" names are refused.
std::optional<Timestamp> parse_effect_time(std::string_view text) {
  // Rejects an empty text and a year starting with a sign or letter.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  bool zulu = !text.empty() && (text.back() == 'Z' || text.back() == 'z');
  // A numeric offset such as "+05:30" is six characters long, so its sign sits six from the end.
  bool numeric = text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-');
  if (!zulu && !numeric) return std::nullopt;
  return parse_rfc3339(text);
}

void append_effects(Ledger& ledger, PyObject* effects) {
  for (Py_ssize_t i = 0; i < PyList_Size(effects); ++i) {
    PyRef held = PyRef::borrow(PyList_GetItem(effects, i));
    PyObject* e = held.get();
    require_type(e, PyDict_Check(e), "dict");
    PyObject* tool = dict_item(e, "tool_id");
    if (!tool) raise(PyExc_ValueError, "effects entry missing 'tool_id'");
    std::string tool_id = to_text(tool);
    std::string args_hash = optional_text(e, "args_hash").value_or("");
    std::string result_hash = optional_text(e, "result_hash").value_or(std::string(kEmptyDigest));
    std::string idempotency_key = optional_text(e, "idempotency_key").value_or("");
    std::string klass = optional_text(e, "side_effect_class").value_or("irreversible");
    std::optional<std::string> ts = optional_text(e, "ts");
    std::optional<std::string> timestamp = optional_text(e, "timestamp");
    // "ts" takes precedence over "timestamp" when both are present.
    std::optional<std::string>& when = ts ? ts : timestamp;
    std::optional<Timestamp> parsed = when ? parse_effect_time(*when) : std::nullopt;
    try {
      // Entries are appended in list order; a missing time, or one refused above, becomes the
      // current time.
      ledger.append(parsed.value_or(Timestamp::now()), tool_id, digest_or_empty(args_hash),
                    std::move(idempotency_key), digest_or_empty(result_hash),
                    side_effect_class_of(klass));
    } catch (const StoreError& err) {
      // One bad entry aborts the whole snapshot; blobs stored before it stay in the store.
      raise(PyExc_ValueError, std::string("ledger append: ") + err.what());
    }
  }
}

// Adds "verification_mode": "tamper-detection" to the ledger blob's header line.
std::string patch_ledger_header(const std::string& blob) {
  // Without a newline the whole blob is the header and the rest is empty; either way the rewritten
  // header ends with a newline.
  size_t nl = blob.find('\n');
  std::string_view header = std::string_view(blob).substr(0, nl);
  std::string_view rest = nl == std::string::npos ? std::string_view() : std::string_view(blob).substr(nl + 1);
  json::Value value;
  try {
    value = json::parse_value(header);
  } catch (const json::Error& e) {
    raise(PyExc_ValueError, std::string("ledger header: ") + e.what());
  }
  // A header that is not an object is written back unchanged.
  if (value.is_object()) value.as_object()["verification_mode"] = json::Value("tamper-detection");
  std::string out = json::to_json(value);
  out += '\n';
  out += rest;
  return out;
}

std::string build_image(const SnapshotArgs& a) {
  // The image's blobs leave their directory syncs to one batch, flushed before the documents
  // that name them are stored: the image is never durable before its blobs.
  std::shared_ptr<BlobStore> held = a.store->cas;
  BatchedBlobStore batched(*held, [](size_t count, const std::function<void(size_t)>& item) {
    WorkerPool::instance().for_each(count, item);
  });
  BlobStore* cas = &batched;
  std::filesystem::path root = expand_home(a.fs_root);

  CaptureOptions options;
  options.root = root;
  options.ignore = kIgnore;
  options.globs = compile_ignore_globs(options.ignore);
  options.store_root = a.store->root;
  Digest fs = capture_tree(options, *cas);

  ScrubPatterns patterns =
      compile_scrub_patterns(a.default_scrub_env, a.scrub_env ? &*a.scrub_env : nullptr);
  Digest env = cas->put(env_document(root.native(), scrub_env_vars(a.env, patterns)));
  Digest procs = cas->put(kProcsDocument);
  Digest trace = cas->put(trace_blob(a.messages));

  // When the secret was freshly drawn, the stored ledger blob is read back, its header gains
  // verification_mode, and the rewritten blob's digest replaces the first one, which stays in the
  // store.
  SessionSecret secret = load_session_secret();
  Ledger ledger(std::move(secret.bytes));
  if (a.effects) append_effects(ledger, a.effects);
  Digest ledger_digest = ledger.write_blob(*cas);
  if (secret.drawn) ledger_digest = cas->put(patch_ledger_header(cas->get(ledger_digest)));

  Digest diff = cas->put(kModelDocument);
  // Only the agent kind goes into this blob, so snapshots of the same kind share one base digest.
  Digest base = cas->put("base:" + a.agent_kind);
  Digest cache = cas->put(kCacheDocument);

  Manifest m;
  m.agent = AgentInfo{a.agent_kind, std::string(kVersion), "qn-py"};
  m.model = ModelLayer{base, diff};
  m.cache = CacheLayer{std::string(kCacheLayout), cache};
  m.world = WorldLayer{fs, env, procs};
  m.effects = EffectsLayer{ledger_digest};
  m.trace = TraceLayer{trace};
  m.created_at = Timestamp::now();
  if (a.parents) {
    for (const std::string& p : *a.parents) {
      // Parents keep the order given; the first CID that does not parse raises ValueError after
      // all layers are already stored.
      try {
        m.parents.push_back(Digest::parse(p));
      } catch (const StoreError& e) {
        raise(PyExc_ValueError, std::string("bad parent CID: ") + e.what());
      }
    }
  }
  cas->flush();
  // The returned CID text comes from the stored manifest's digest.
  return put_manifest(*a.store, m).str();
}

}  // namespace

PyObject* snapshot_filesystem(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<9> sig{
        "snapshot_filesystem",
        {"store", "agent_kind", "fs_root", "env", "messages", "effects", "default_scrub_env",
         "scrub_env", "parents"},
        5};
    auto [store, agent_kind, fs_root, env, messages, effects, default_scrub, scrub, parents] =
        bind(sig, args, kwargs);
    SnapshotArgs a;
    a.store = convert_arg("store", [&] { return to_store(store.get()); });
    a.agent_kind = convert_arg("agent_kind", [&] { return to_text(agent_kind.get()); });
    a.fs_root = convert_arg("fs_root", [&] { return to_text(fs_root.get()); });
    a.env = env.get();
    convert_arg("env", [&] { require_type(a.env, PyDict_Check(a.env), "dict"); });
    a.messages = messages.get();
    convert_arg("messages", [&] { require_type(a.messages, PyList_Check(a.messages), "list"); });
    // effects=None is treated the same as leaving it out.
    if (effects && effects.get() != Py_None) {
      a.effects = effects.get();
      convert_arg("effects", [&] { require_type(a.effects, PyList_Check(a.effects), "list"); });
    }
    // When the argument was not passed the handle is empty and the true default stays.
    if (default_scrub) {
      a.default_scrub_env =
          convert_arg("default_scrub_env", [&] { return to_bool(default_scrub.get()); });
    }
    // An omitted argument reaches to_optional_texts as nullptr and yields nullopt, as None does.
    a.scrub_env = convert_arg("scrub_env", [&] { return to_optional_texts(scrub.get()); });
    a.parents = convert_arg("parents", [&] { return to_optional_texts(parents.get()); });
    return text_to_py(build_image(a)).release();
  });
}

}  // namespace qn::py
