/*
 * Converts Python call arguments into C++ values and UTF-8 back into str. Each converter fails by
 * raising through raise() or by throwing PyErrorSet with a Python exception already set, so
 * convert_arg can prefix the parameter name. Type names in messages come from type_qualname, which
 * never raises itself.
 */
#include "py/args.h"

#include <cstdlib>

#include "core/text.h"
#include "py/errors.h"
#include "py/qn_store_type.h"

namespace qn::py {

std::optional<std::string> type_attr_text(PyObject* type, const char* attr) {
  // A missing attribute leaves an exception set; the PyErr_Clear at the end drops it, along with
  // any failure to encode or read the bytes.
  PyRef value = PyRef::steal(PyObject_GetAttrString(type, attr));
  if (value && PyUnicode_Check(value.get())) {
    // A name that UTF-8 cannot hold (a lone surrogate) is still shown, escaped.
    PyRef utf8 = PyRef::steal(PyUnicode_AsEncodedString(value.get(), "utf-8", "backslashreplace"));
    char* data;
    Py_ssize_t size;
    if (utf8 && PyBytes_AsStringAndSize(utf8.get(), &data, &size) == 0) {
      return std::string(data, static_cast<size_t>(size));
    }
  }
  PyErr_Clear();
  return std::nullopt;
}

std::string type_qualname(PyObject* o) {
  // The type is held: reading its name may run code that drops the last reference to `o`.
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  return type_attr_text(type.get(), "__qualname__").value_or("<unknown type>");
}

std::shared_ptr<QnStore> to_store(PyObject* o) {
  if (!is_qn_store(o)) {
    raise(PyExc_TypeError, "'" + type_qualname(o) + "' object cannot be converted to 'QnStore'");
  }
  return store_handle(o);
}

std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError, "'" + type_qualname(o) + "' object cannot be converted to 'str'");
  }
  // A lone surrogate fails here with the encoder's error, and check turns that into PyErrorSet.
  PyRef utf8 = check(PyUnicode_AsUTF8String(o));
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &size) != 0) throw PyErrorSet{};
  return std::string(data, static_cast<size_t>(size));
}

std::string to_bytes(PyObject* o) {
  // Only exact bytes and bytearray are copied directly; their subclasses take the sequence path
  // below.
  if (PyBytes_CheckExact(o)) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(o, &data, &size) != 0) throw PyErrorSet{};
    return std::string(data, static_cast<size_t>(size));
  }
  if (PyByteArray_CheckExact(o)) {
    return std::string(PyByteArray_AsString(o), static_cast<size_t>(PyByteArray_Size(o)));
  }
  if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o)) {
    raise(PyExc_TypeError, "'" + type_qualname(o) + "' object cannot be converted to 'Sequence'");
  }
  std::string out;
  // The length only sizes the reservation, so an object whose length fails still converts by
  // iteration.
  Py_ssize_t hint = PySequence_Size(o);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<size_t>(hint));
  }
  PyRef it = check(PyObject_GetIter(o));
  // PyIter_Next gives null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    PyRef index = check(PyNumber_Index(item.get()));
    long v = PyLong_AsLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
      // An integer too large for a long is out of the byte range like any other.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PyErrorSet{};
      PyErr_Clear();
    }
    // For example, 300 fails here, and so does 2**70, whose overflow was cleared above and left v
    // at -1.
    if (v < 0 || v > 255)
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    out.push_back(static_cast<char>(v));
  }
  if (PyErr_Occurred()) throw PyErrorSet{};
  return out;
}

std::filesystem::path expand_home(const std::string& s) {
  // "~" alone, "~user/x" and any other text stay as given.
  if (s.size() < 2 || s.compare(0, 2, "~/") != 0) return std::filesystem::path(s);
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return std::filesystem::path(s);
  std::string rest = s.substr(2);
  // "~//etc" yields "/etc", an absolute path, not one under HOME.
  if (!rest.empty() && rest[0] == '/') return std::filesystem::path(rest);
  std::string out = home;
  // With HOME "/home/u" and "~/x", the result is "/home/u/x"; a trailing slash on HOME is not
  // doubled.
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return std::filesystem::path(out);
}

PyRef text_to_py(std::string_view s) {
  return check(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

}  // namespace qn::py
