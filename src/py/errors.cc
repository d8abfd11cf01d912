#include "py/errors.h"

#include <new>

namespace qn::py {
namespace {

PyObject* internal_error_type = nullptr;

}  // namespace

PyRef check(PyObject* o) {
  if (!o) throw PyErrorSet{};
  return PyRef::steal(o);
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

void set_internal_error_type(PyObject* type) { internal_error_type = type; }

void to_py_err(const StoreError& e) {
  PyObject* type = PyExc_RuntimeError;
  const char* prefix = "";
  switch (e.kind()) {
    case StoreErrorKind::Io:
      prefix = "io: ";
      break;
    case StoreErrorKind::Manifest:
      type = PyExc_ValueError;
      prefix = "manifest: ";
      break;
    case StoreErrorKind::Hex:
      type = PyExc_ValueError;
      prefix = "hex: ";
      break;
    case StoreErrorKind::InvalidDigest:
      type = PyExc_ValueError;
      prefix = "invalid digest: ";
      break;
    case StoreErrorKind::Integrity:
      prefix = "integrity: ";
      break;
    case StoreErrorKind::NotImplemented:
      prefix = "not yet implemented: ";
      break;
  }
  PyErr_SetString(type, (prefix + e.inner()).c_str());
}

void set_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_error_type ? internal_error_type : PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(internal_error_type ? internal_error_type : PyExc_RuntimeError,
                    "unknown internal error");
  }
}

void prefix_type_error(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  if (!text) return;  // the failure to render is the error now
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyErr_SetObject(PyExc_TypeError, message.get());
}

}  // namespace qn::py
