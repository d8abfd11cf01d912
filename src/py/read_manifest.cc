// read_manifest: an image's manifest as nested dicts with ascending keys.
#include "core/digest.h"
#include "core/manifest.h"
#include "core/manifest_io.h"
#include "py/args.h"
#include "py/binder.h"
#include "py/errors.h"
#include "py/functions.h"
#include "py/json_to_py.h"

namespace qn::py {

PyObject* read_manifest(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"read_manifest", {"store", "cid"}, 2};
    auto [store_obj, cid_obj] = bind(sig, args, kwargs);
    auto store = convert_arg("store", [&] { return to_store(store_obj.get()); });
    std::string cid_text = convert_arg("cid", [&] { return to_text(cid_obj.get()); });
    // The CID text is parsed before the store is read, so a malformed CID fails without touching
    // the store.
    Digest cid = Digest::parse(cid_text);
    Manifest m = qn::read_manifest(*store, cid);
    // The manifest goes through its JSON value form into dicts, lists and scalars; the new
    // reference passes to Python.
    return json_to_py(manifest_to_value(m)).release();
  });
}

}  // namespace qn::py
