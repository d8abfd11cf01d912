// checkout_filesystem: restore an image's filesystem tree into a new directory.
#include "world/checkout.h"
#include "py/args.h"
#include "py/binder.h"
#include "py/errors.h"
#include "py/functions.h"

namespace qn::py {

// Converts the arguments in order store, cid, target_path, and each TypeError names its parameter.
// A target starting with "~/" is placed under HOME. Once checkout_tree completes the call returns
// None; guarded turns any C++ error into a Python exception.
PyObject* checkout_filesystem(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<3> sig{"checkout_filesystem", {"store", "cid", "target_path"}, 3};
    auto [store_obj, cid_obj, target_obj] = bind(sig, args, kwargs);
    auto store = convert_arg("store", [&] { return to_store(store_obj.get()); });
    std::string cid_text = convert_arg("cid", [&] { return to_text(cid_obj.get()); });
    std::string target = convert_arg("target_path", [&] { return to_text(target_obj.get()); });
    checkout_tree(*store, cid_text, expand_home(target));
    Py_RETURN_NONE;
  });
}

}  // namespace qn::py
