#include "py/errors.h"

#include <new>
#include <stdexcept>
#include <string_view>

#include "core/input_error.h"

namespace qn::py {
namespace {

// Messages can carry outside text (a pattern, a stored path): a NUL inside it must not cut the
// message short, and bytes that are not UTF-8 are replaced rather than losing the exception.
void set_error(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;  // the failure to build the text is the error now
  PyErr_SetObject(type, text.get());
}

}  // namespace

PyRef check(PyObject* o) {
  if (!o) throw PyErrorSet{};
  return PyRef::steal(o);
}

void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw PyErrorSet{};
}

void to_py_err(const StoreError& e) {
  // Bad input is a ValueError; a failing disk or store is a RuntimeError.
  const StoreErrorKind kind = e.kind();
  const bool bad_input = kind == StoreErrorKind::Manifest || kind == StoreErrorKind::Hex ||
                         kind == StoreErrorKind::InvalidDigest;
  set_error(bad_input ? PyExc_ValueError : PyExc_RuntimeError,
            std::string(store_error_label(kind)) + ": " + e.inner());
}

void set_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InputError& e) {
    set_error(PyExc_ValueError, e.message());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown internal error");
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
