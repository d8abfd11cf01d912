/*
 * Matches a call's positional tuple and keyword dict to named parameters, and builds TypeError
 * texts in Python's wording. bind_args fills positionals first, then keywords, then checks the
 * required parameters. Each helper raises and never returns, and each message starts with the
 * function name.
 */
#include "py/binder.h"

#include <string>
#include <vector>

#include "py/errors.h"

namespace qn::py {
namespace {

[[noreturn]] void too_many_positional(const char* function, std::size_t count, std::size_t required,
                                      Py_ssize_t given) {
  // Python's own wording: "takes 1 positional argument", "takes from 3 to 6 positional
  // arguments", "but 1 was given".
  bool has_defaults = required < count;
  // For merge (6 parameters, 3 required) given 7, this yields "merge() takes from 3 to 6
  // positional arguments but 7 were given".
  std::string takes = has_defaults
                          ? "from " + std::to_string(required) + " to " + std::to_string(count)
                          : std::to_string(count);
  bool plural = has_defaults || count != 1;
  raise(PyExc_TypeError, std::string(function) + "() takes " + takes + " positional argument" +
                             (plural ? "s" : "") + " but " + std::to_string(given) +
                             (given == 1 ? " was" : " were") + " given");
}

[[noreturn]] void keyword_error(const char* function, const char* what, PyObject* key) {
  // %U inserts the keyword str object itself, so a non-ASCII key appears unchanged.
  PyRef message = check(PyUnicode_FromFormat("%s() %s '%U'", function, what, key));
  PyErr_SetObject(PyExc_TypeError, message.get());
  throw PyErrorSet{};
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as Python lists missing parameters.
[[noreturn]] void missing(const char* function, const std::vector<const char*>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names join with " and "; three or more use commas, with ", and " before the last.
    if (i > 0) list += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    list += "'" + std::string(names[i]) + "'";
  }
  raise(PyExc_TypeError, std::string(function) + "() missing " + std::to_string(names.size()) +
                             " required positional argument" + (names.size() == 1 ? "" : "s") +
                             ": " + list);
}

}  // namespace

void bind_args(const char* function, std::span<const char* const> params, std::size_t required,
               PyObject* args, PyObject* kwargs, std::span<PyRef> slots) {
  Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) throw PyErrorSet{};
  if (static_cast<std::size_t>(given) > params.size()) {
    too_many_positional(function, params.size(), required, given);
  }
  // Positionals fill their slots first, so a keyword that names an already-filled parameter is
  // reported as given twice.
  for (Py_ssize_t i = 0; i < given; ++i)
    slots[static_cast<size_t>(i)] = PyRef::borrow(PyTuple_GetItem(args, i));

  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, std::string(function) + "() keywords must be strings");
    }
    std::size_t i = 0;
    while (i < params.size() && PyUnicode_CompareWithASCIIString(key, params[i]) != 0) ++i;
    if (i == params.size()) keyword_error(function, "got an unexpected keyword argument", key);
    if (slots[i]) keyword_error(function, "got multiple values for argument", key);
    slots[i] = PyRef::borrow(value);
  }

  std::vector<const char*> absent;
  // Only the leading `required` slots are checked; a parameter with a default may stay empty for
  // the caller to fill.
  for (std::size_t i = 0; i < required; ++i) {
    if (!slots[i]) absent.push_back(params[i]);
  }
  if (!absent.empty()) missing(function, absent);
}

}  // namespace qn::py
