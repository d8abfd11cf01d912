// checkout_filesystem: restore an image's filesystem tree into a new directory.
#include "py/args.h"
#include "py/errors.h"
#include "py/functions.h"
#include "world/checkout.h"

namespace qn::py {

PyObject* checkout_filesystem(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"store", "cid", "target_path", nullptr};
    PyObject *store_obj, *cid_obj, *target_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:checkout_filesystem",
                                     const_cast<char**>(kw), &store_obj, &cid_obj, &target_obj)) {
      return nullptr;
    }
    auto store = convert_arg("store", [&] { return to_store(store_obj); });
    std::string cid_text = convert_arg("cid", [&] { return to_text(cid_obj); });
    std::string target = convert_arg("target_path", [&] { return to_text(target_obj); });
    checkout_tree(*store, cid_text, expand_home(target));
    Py_RETURN_NONE;
  });
}

}  // namespace qn::py
