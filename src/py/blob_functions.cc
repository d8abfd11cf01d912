// digest_of, put_blob and read_blob: the thin blob-level entry points.
#include "core/digest.h"
#include "py/args.h"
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
    static const char* kw[] = {"bytes", nullptr};
    PyObject* bytes_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:digest_of", const_cast<char**>(kw),
                                     &bytes_obj)) {
      return nullptr;
    }
    std::string bytes = convert_arg("bytes", [&] { return to_bytes(bytes_obj); });
    return text_to_py(Digest::of(bytes).str()).release();
  });
}

PyObject* put_blob(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"store", "bytes", nullptr};
    PyObject *store_obj, *bytes_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:put_blob", const_cast<char**>(kw),
                                     &store_obj, &bytes_obj)) {
      return nullptr;
    }
    auto store = convert_arg("store", [&] { return to_store(store_obj); });
    std::string converted;
    std::string_view bytes = convert_arg("bytes", [&] { return content_of(bytes_obj, converted); });
    std::shared_ptr<BlobStore> cas = store->cas;
    return text_to_py(cas->put(bytes).str()).release();
  });
}

PyObject* read_blob(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kw[] = {"store", "digest", nullptr};
    PyObject *store_obj, *digest_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:read_blob", const_cast<char**>(kw),
                                     &store_obj, &digest_obj)) {
      return nullptr;
    }
    auto store = convert_arg("store", [&] { return to_store(store_obj); });
    std::string text = convert_arg("digest", [&] { return to_text(digest_obj); });
    Digest d = Digest::parse(text);
    std::shared_ptr<BlobStore> cas = store->cas;
    BytesBuffer out;
    cas->get_into(d, out);
    return out.release();
  });
}

}  // namespace qn::py
