// Module initialisation: the class, the seven functions and __version__, each listed in __all__
// in the order it is added.
#include "py/errors.h"
#include "py/functions.h"
#include "py/qn_store_type.h"

namespace qn::py {
namespace {

// Converts a function taking (self, args, kwargs) to the PyCFunction type stored in a PyMethodDef;
// the METH_KEYWORDS flag makes CPython call it with all three arguments again, and the detour
// through void(*)() keeps this a plain reinterpretation between function-pointer types.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Every entry of `functions` uses these flags, so each C function receives positional args as a
// tuple and keywords as a dict (or nullptr when none are passed).
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The table has no terminating entry because it is never handed to PyModuleDef; init walks it with
// a range loop instead. The text before "\n--\n\n" in each doc becomes the function's
// __text_signature__.
PyMethodDef functions[] = {
    {"digest_of", as_cfunction(digest_of), kArgs,
     "digest_of(bytes)\n--\n\n"
     "`qn.digest_of(bytes) -> str` \xe2\x80\x94 sanity helper used in tests and demos."},
    {"snapshot_filesystem", as_cfunction(snapshot_filesystem), kArgs,
     "snapshot_filesystem(store, agent_kind, fs_root, env, messages, effects=None, "
     "default_scrub_env=True, scrub_env=None, parents=None)\n--\n\n"
     "Capture a filesystem sandbox + env + chat trace into a `.qnimg`-style\n"
     "manifest. Returns the manifest CID (`sha256:...`).\n"
     "\n"
     "`messages` is a list of `{\"role\": str, \"content\": str}` dicts.\n"
     "\n"
     "`effects` (optional) is a list of tool-call ledger entries \xe2\x80\x94 each\n"
     "a dict like\n"
     "``{\"timestamp\": ..., \"tool_id\": ..., \"args_hash\": ...,\n"
     "   \"idempotency_key\": ..., \"result_hash\": ...,\n"
     "   \"side_effect_class\": \"pure\"|\"idempotent\"|\"irreversible\"|\"network-only\"}``.\n"
     "Adapters maintain this list as the agent runs; passing it here\n"
     "folds it into the world image so restored agents see prior side\n"
     "effects as facts (Tolvane \xe2\x80\x94 \"won't double-send your email\").\n"
     "\n"
     "`default_scrub_env` (default `True`) applies the built-in\n"
     "secret-shaped-name regex to `env` before storing. Adapters that\n"
     "pass `dict(os.environ)` get safe-by-default redaction without\n"
     "every caller having to remember it. Operators who want the full\n"
     "env in the snapshot pass `default_scrub_env=False`.\n"
     "\n"
     "`scrub_env` is an optional list of additional regex patterns; any\n"
     "env-var name matching either the default or a custom pattern is\n"
     "replaced with `\"<redacted>\"`."},
    {"checkout_filesystem", as_cfunction(checkout_filesystem), kArgs,
     "checkout_filesystem(store, cid, target_path)\n--\n\n"
     "Restore the world-layer FS tree of an image into `target_path`.\n"
     "`target_path` must not already exist."},
    {"read_manifest", as_cfunction(read_manifest), kArgs,
     "read_manifest(store, cid)\n--\n\n"
     "Load a manifest by CID and return it as a Python dict (decoded from\n"
     "the canonical JSON wire format)."},
    {"read_blob", as_cfunction(read_blob), kArgs,
     "read_blob(store, digest)\n--\n\n"
     "Fetch the raw bytes of a blob by digest. Returns a Python `bytes`.\n"
     "Used by adapters that need to read individual layer blobs (e.g.\n"
     "the LangGraph checkpointer reads the trace blob to reconstitute\n"
     "state on `get()`)."},
    {"put_blob", as_cfunction(put_blob), kArgs,
     "put_blob(store, bytes)\n--\n\n"
     "Store `bytes` content-addressed; returns the resulting digest as\n"
     "a `sha256:<hex>` string. Used by the vLLM/SGLang adapters to\n"
     "persist KV-cache page bytes + their per-snapshot page manifest."},
    {"merge", as_cfunction(merge), kArgs,
     "merge(store, a, b, alpha=None, dare_p=None, seed=None)\n--\n\n"
     "Three-way merge B into A, auto-discovering the common ancestor. Returns\n"
     "`{\"merged_cid\": ..., \"ancestor\": ..., \"overall\": \"clean\"|\"conflicted\",\n"
     "\"world_conflicts\": [...], \"trace_summary\": \"...\"}`."},
};

// m_methods is nullptr and m_size 0: the functions are attached in init one by one so each can
// also be appended to __all__, and the module keeps no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qn_py", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The one module object of this process.
PyObject* the_module = nullptr;

// Appends `name` to __all__, then sets the attribute (stealing `value`).
void add(PyObject* module, PyObject* all, const char* name, PyRef value) {
  PyRef key = check(PyUnicode_FromString(name));
  // PyList_Append and PyObject_SetAttrString each take their own reference, so `key` and `value`
  // drop theirs when this function returns. PyErrorSet is thrown only after CPython has already
  // set the error.
  if (PyList_Append(all, key.get()) != 0) throw PyErrorSet{};
  if (PyObject_SetAttrString(module, name, value.get()) != 0) throw PyErrorSet{};
}

// The module is built once per process; a later import that runs this again (for example after
// removal from sys.modules) gets the same object.
PyObject* init() {
  return guarded([]() -> PyObject* {
    // the_module keeps its own reference from the first init, so it is still alive here; the
    // caller needs a new one.
    if (the_module) {
      Py_INCREF(the_module);
      return the_module;
    }
    // A throw anywhere below releases `module` and leaves the_module null, so a later import
    // starts from scratch.
    PyRef module = check(PyModule_Create(&module_def));
    PyRef all = check(PyList_New(0));
    // __all__ is attached while still empty; add appends to this same list object, so the
    // attribute shows each name as it is added.
    if (PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) throw PyErrorSet{};
    // QnStore is the first name in __all__; create_qn_store_type also records the type used by
    // is_qn_store.
    add(module.get(), all.get(), "QnStore", check(create_qn_store_type()));
    PyRef module_name = check(PyUnicode_FromString("_qn_py"));
    for (PyMethodDef& def : functions) {
      // PyCFunction_NewEx keeps the address of `def`, which stays valid because `functions` lives
      // for the whole process; `module` becomes each function's self and `module_name` its
      // __module__.
      add(module.get(), all.get(), def.ml_name,
          check(PyCFunction_NewEx(&def, module.get(), module_name.get())));
    }
    add(module.get(), all.get(), "__version__", check(PyUnicode_FromString(QN_VERSION)));

    // Two references now exist: the process-wide one taken here, never dropped, and the one
    // released to the import machinery.
    the_module = module.get();
    Py_INCREF(the_module);
    return module.release();
  });
}

}  // namespace
}  // namespace qn::py

// CPython finds this entry point by the name PyInit_ followed by the module name, so it must stay
// in step with "_qn_py" in module_def.
PyMODINIT_FUNC PyInit__qn_py() {
  // A second interpreter would share this process-wide state; refuse it.
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    // Interpreter ID 0 is the main interpreter; returning nullptr with the error set makes the
    // import statement raise this ImportError.
    PyErr_SetString(PyExc_ImportError,
                    "_qn_py does not support subinterpreters: import it in the main interpreter");
    return nullptr;
  }
  return qn::py::init();
}
