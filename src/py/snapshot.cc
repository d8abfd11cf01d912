// snapshot_filesystem: capture a directory, the environment, the chat trace and the tool-call
// ledger into a new image.
#include <optional>
#include <string>
#include <vector>

#include "image/image_builder.h"
#include "py/args.h"
#include "py/binder.h"
#include "py/errors.h"
#include "py/functions.h"
#include "py/py_values.h"

namespace qn::py {
namespace {

std::optional<std::string> optional_text(PyObject* dict, std::string_view key) {
  PyObject* v = dict_item(dict, key);
  if (!v) return std::nullopt;
  return to_text(v);
}

// The env, messages and effects arguments, read when the build reaches them. Values read from
// inside them convert without an argument name. A list's size is read afresh and each element
// held: a key's __eq__ could run Python code that changes the list.
class PyImageReads final : public ImageReads {
 public:
  PyImageReads(PyObject* env, PyObject* messages, PyObject* effects)
      : env_(env), messages_(messages), effects_(effects) {}

  void each_env_var(const std::function<void(std::string, std::string)>& f) override {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(env_, &pos, &key, &value)) {
      std::string name = to_text(key);
      f(std::move(name), to_text(value));
    }
  }

  void each_message(const std::function<void(std::string_view, std::string_view)>& f) override {
    for (Py_ssize_t i = 0; i < PyList_Size(messages_); ++i) {
      PyRef held = PyRef::borrow(PyList_GetItem(messages_, i));
      PyObject* m = held.get();
      require_type(m, PyDict_Check(m), "dict");
      PyObject* role = dict_item(m, "role");
      if (!role) raise(PyExc_ValueError, "message missing 'role'");
      std::string role_text = to_text(role);
      PyObject* content = dict_item(m, "content");
      if (!content) raise(PyExc_ValueError, "message missing 'content'");
      f(role_text, to_text(content));
    }
  }

  void each_effect(const std::function<void(const EffectRecord&)>& f) override {
    if (!effects_) return;
    for (Py_ssize_t i = 0; i < PyList_Size(effects_); ++i) {
      PyRef held = PyRef::borrow(PyList_GetItem(effects_, i));
      PyObject* e = held.get();
      require_type(e, PyDict_Check(e), "dict");
      PyObject* tool = dict_item(e, "tool_id");
      if (!tool) raise(PyExc_ValueError, "effects entry missing 'tool_id'");
      EffectRecord r;
      r.tool_id = to_text(tool);
      r.args_hash = optional_text(e, "args_hash");
      r.result_hash = optional_text(e, "result_hash");
      r.idempotency_key = optional_text(e, "idempotency_key");
      r.side_effect_class = optional_text(e, "side_effect_class");
      r.ts = optional_text(e, "ts");
      r.timestamp = optional_text(e, "timestamp");
      f(r);
    }
  }

 private:
  PyObject* env_;
  PyObject* messages_;
  PyObject* effects_;  // nullptr when absent or None
};

}  // namespace

PyObject* snapshot_filesystem(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<9> sig{"snapshot_filesystem",
                                      {"store", "agent_kind", "fs_root", "env", "messages",
                                       "effects", "default_scrub_env", "scrub_env", "parents"},
                                      5};
    auto [store_obj, agent_kind, fs_root, env, messages, effects, default_scrub, scrub, parents] =
        bind(sig, args, kwargs);
    ImageInput input;
    auto store = convert_arg("store", [&] { return to_store(store_obj.get()); });
    input.agent_kind = convert_arg("agent_kind", [&] { return to_text(agent_kind.get()); });
    std::string root = convert_arg("fs_root", [&] { return to_text(fs_root.get()); });
    convert_arg("env", [&] { require_type(env.get(), PyDict_Check(env.get()), "dict"); });
    convert_arg("messages",
                [&] { require_type(messages.get(), PyList_Check(messages.get()), "list"); });
    PyObject* effects_list = nullptr;
    if (effects && effects.get() != Py_None) {
      effects_list = effects.get();
      convert_arg("effects",
                  [&] { require_type(effects_list, PyList_Check(effects_list), "list"); });
    }
    if (default_scrub) {
      input.default_scrub_env =
          convert_arg("default_scrub_env", [&] { return to_bool(default_scrub.get()); });
    }
    input.scrub_env = convert_arg("scrub_env", [&] { return to_optional_texts(scrub.get()); });
    input.parents = convert_arg("parents", [&] { return to_optional_texts(parents.get()); });
    input.root = expand_home(root);
    PyImageReads reads(env.get(), messages.get(), effects_list);
    return text_to_py(build_image(*store, input, reads).str()).release();
  });
}

}  // namespace qn::py
