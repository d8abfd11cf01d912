// digest_of, put_blob and read_blob: the thin blob-level entry points.
#include "core/digest.h"
#include "py/args.h"
#include "py/binder.h"
#include "py/bytes_buffer.h"
#include "py/errors.h"
#include "py/functions.h"

namespace qn::py {
namespace {

// A bytes argument is stored where it lies, without a copy: the interpreter lock, held for the
// whole call, keeps the object alive and unchanged. A copy of a large blob would be freed on
// whichever thread made the call, where the allocator may keep it for that thread's next use.
std::string_view content_of(PyObject* o, std::string& converted) {
  if (PyBytes_CheckExact(o)) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(o, &data, &size) != 0) throw PyErrorSet{};
    return {data, static_cast<size_t>(size)};
  }
  converted = to_bytes(o);
  return converted;
}

}  // namespace

PyObject* digest_of(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"digest_of", {"bytes"}, 1};
    auto [bytes_obj] = bind(sig, args, kwargs);
    std::string bytes = convert_arg("bytes", [&] { return to_bytes(bytes_obj.get()); });
    return text_to_py(Digest::of(bytes).str()).release();
  });
}

PyObject* put_blob(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"put_blob", {"store", "bytes"}, 2};
    auto [store_obj, bytes_obj] = bind(sig, args, kwargs);
    auto store = convert_arg("store", [&] { return to_store(store_obj.get()); });
    std::string converted;
    std::string_view bytes =
        convert_arg("bytes", [&] { return content_of(bytes_obj.get(), converted); });
    std::shared_ptr<BlobStore> cas = store->cas;
    return text_to_py(cas->put(bytes).str()).release();
  });
}

PyObject* read_blob(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"read_blob", {"store", "digest"}, 2};
    auto [store_obj, digest_obj] = bind(sig, args, kwargs);
    auto store = convert_arg("store", [&] { return to_store(store_obj.get()); });
    std::string text = convert_arg("digest", [&] { return to_text(digest_obj.get()); });
    Digest d = Digest::parse(text);
    std::shared_ptr<BlobStore> cas = store->cas;
    BytesBuffer out;
    cas->get_into(d, out);
    return out.release();
  });
}

}  // namespace qn::py
