/*
 * Defines the QnStore Python class as a heap type whose instances each hold one shared_ptr to a
 * QnStore. Instances come only from the static open method, which allocates through the type's
 * tp_alloc and then constructs the handle in place; dealloc runs its destructor by hand before
 * freeing the memory. The created type is kept in store_type so that is_qn_store and store_handle
 * can recognise and unwrap instances passed to the module's functions.
 */
#include "py/qn_store_type.h"

#include <new>

#include "py/args.h"
#include "py/binder.h"
#include "py/errors.h"

namespace qn::py {
namespace {

struct QnStoreObject {
  PyObject_HEAD
      // Constructed in place after allocation, destroyed in dealloc.
      std::shared_ptr<QnStore>
          handle;
};

PyTypeObject* store_type = nullptr;

// Installed as tp_new, so calling QnStore(...) raises TypeError and open is the only way to get an
// instance.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QnStore");
  return nullptr;
}

void dealloc(PyObject* self) {
  // The type is read before freeing because `self` must not be touched afterwards.
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<QnStoreObject*>(self)->handle.~shared_ptr();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);  // heap types are owned by their instances
}

PyObject* repr(PyObject* self) {
  return guarded([&] {
    const auto& root = reinterpret_cast<QnStoreObject*>(self)->handle->root.native();
    return text_to_py("<QnStore at " + root + ">").release();
  });
}

PyObject* open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"QnStore.open", {"path"}, 1};
    auto [path_obj] = bind(sig, args, kwargs);
    std::string path = convert_arg("path", [&] { return to_text(path_obj.get()); });
    // QnStore::open runs before any allocation, so when it throws no object without a constructed
    // handle exists.
    std::shared_ptr<QnStore> handle = QnStore::open(expand_home(path));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(store_type, Py_tp_alloc));
    PyRef obj = check(alloc(store_type, 0));
    // dealloc destroys `handle` unconditionally, so it must be constructed before the object is
    // released to Python.
    new (&reinterpret_cast<QnStoreObject*>(obj.get())->handle)
        std::shared_ptr<QnStore>(std::move(handle));
    return obj.release();
  });
}

PyObject* physical_bytes(PyObject* self, PyObject*) {
  return guarded([&] {
    // The copy keeps the store alive for the whole call.
    std::shared_ptr<QnStore> h = reinterpret_cast<QnStoreObject*>(self)->handle;
    return PyLong_FromUnsignedLongLong(h->cas->physical_bytes());
  });
}

PyMethodDef methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen (or create) a Quillon store rooted at `path`."},
    {"physical_bytes", physical_bytes, METH_NOARGS,
     "physical_bytes($self)\n--\n\nTotal physical bytes stored on disk (compressed)."},
    {nullptr, nullptr, 0, nullptr},
};

char doc[] =
    "Python handle for a `qn_core::store::QnStore`. Cheap to copy: the inner state is shared by "
    "reference counting.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, methods},
    {Py_tp_doc, doc},
    {0, nullptr},
};

// No BASETYPE flag: the class cannot be subclassed; no dict or weakref slots either. The
// "builtins." prefix makes Python report the module as builtins, as for a class declaring none.
PyType_Spec spec = {"builtins.QnStore", sizeof(QnStoreObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* create_qn_store_type() {
  PyObject* type = PyType_FromSpec(&spec);
  if (type) {
    store_type = reinterpret_cast<PyTypeObject*>(type);
    Py_INCREF(type);  // the module keeps this one for conversions for the process's life
  }
  return type;
}

// Before module init store_type is null and every object is refused.
bool is_qn_store(PyObject* o) { return store_type && PyObject_TypeCheck(o, store_type); }

std::shared_ptr<QnStore> store_handle(PyObject* o) {
  // Callers check is_qn_store first; the result shares ownership with the instance.
  return reinterpret_cast<QnStoreObject*>(o)->handle;
}

}  // namespace qn::py
