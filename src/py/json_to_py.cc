/*
 * Builds a Python object tree from a JSON value by recursing on its kind, so nesting depth becomes
 * C++ stack depth. A failed C-API step throws PyErrorSet, and parts already built are released by
 * their handles.
 */
#include "py/json_to_py.h"

#include "py/args.h"
#include "py/errors.h"

namespace qn::py {

PyRef json_to_py(const json::Value& v) {
  using Kind = json::Value::Kind;
  switch (v.kind()) {
    case Kind::null:
      return PyRef::borrow(Py_None);
    case Kind::boolean:
      return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case Kind::u64:
      // Unsigned and signed integers are separate kinds, so a value above the signed 64-bit range
      // keeps its exact magnitude.
      return check(PyLong_FromUnsignedLongLong(v.as_u64()));
    case Kind::i64:
      return check(PyLong_FromLongLong(v.as_i64()));
    case Kind::f64:
      return check(PyFloat_FromDouble(v.as_f64()));
    case Kind::string:
      return text_to_py(v.as_string());
    case Kind::array: {
      const json::Array& a = v.as_array();
      PyRef list = check(PyList_New(static_cast<Py_ssize_t>(a.size())));
      for (size_t i = 0; i < a.size(); ++i) {
        // PyList_SetItem steals the element, also on failure.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), json_to_py(a[i]).release()) !=
            0) {
          throw PyErrorSet{};
        }
      }
      return list;
    }
    case Kind::object: {
      PyRef dict = check(PyDict_New());
      for (const auto& [key, value] : v.as_object()) {
        PyRef k = text_to_py(key);
        PyRef item = json_to_py(value);
        // PyDict_SetItem does not steal, so the key and item handles still release their own
        // references.
        if (PyDict_SetItem(dict.get(), k.get(), item.get()) != 0) throw PyErrorSet{};
      }
      return dict;
    }
  }
  // Reached only for a kind that no case names.
  return PyRef::borrow(Py_None);
}

}  // namespace qn::py
