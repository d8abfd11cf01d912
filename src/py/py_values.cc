/*
 * Turns Python arguments into C++ values, reporting a wrong type as TypeError and an error CPython
 * already set as PyErrorSet. require_type is the shared check the other converters call.
 */
#include "py/py_values.h"

#include "py/args.h"
#include "py/errors.h"

namespace qn::py {

void require_type(PyObject* o, bool ok, const char* target) {
  if (!ok) {
    raise(PyExc_TypeError,
          "'" + type_qualname(o) + "' object cannot be converted to '" + target + "'");
  }
}

PyObject* dict_item(PyObject* dict, std::string_view key) {
  PyRef k = text_to_py(key);
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (!v && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

std::optional<std::vector<std::string>> to_optional_texts(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  // A str is itself a sequence of characters, so it must be refused before the sequence check
  // would accept it.
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  require_type(o, PySequence_Check(o), "Sequence");
  std::vector<std::string> out;
  PyRef it = check(PyObject_GetIter(o));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) out.push_back(to_text(item.get()));
  // PyIter_Next returns nullptr both at the end and on failure; only a failure leaves an error
  // set.
  if (PyErr_Occurred()) throw PyErrorSet{};
  return out;
}

bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  std::optional<std::string> m = type_attr_text(type.get(), "__module__");
  std::optional<std::string> n = type_attr_text(type.get(), "__name__");
  // Only bool and NumPy's boolean types pass; an int such as 1 is refused rather than read as
  // true.
  require_type(o, m == "numpy" && (n == "bool_" || n == "bool"), "bool");
  int truth = PyObject_IsTrue(o);
  if (truth < 0) throw PyErrorSet{};
  return truth == 1;
}

}  // namespace qn::py
