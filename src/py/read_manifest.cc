// read_manifest: an image's manifest as nested dicts with ascending keys.
#include "core/digest.h"
#include "core/manifest.h"
#include "core/manifest_io.h"
#include "py/args.h"
#include "py/errors.h"
#include "py/functions.h"
#include "py/json_to_py.h"

namespace qn::py {

PyObject* read_manifest(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"store", "cid", nullptr};
    PyObject *store_obj, *cid_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_manifest", const_cast<char**>(kw),
                                     &store_obj, &cid_obj)) {
      return nullptr;
    }
    auto store = convert_arg("store", [&] { return to_store(store_obj); });
    std::string cid_text = convert_arg("cid", [&] { return to_text(cid_obj); });
    Digest cid = Digest::parse(cid_text);
    Manifest m = qn::read_manifest(*store, cid);
    return json_to_py(manifest_to_value(m)).release();
  });
}

}  // namespace qn::py
