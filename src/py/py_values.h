// Reading values out of Python containers: type checks with the binding layer's cast messages,
// dict lookups, and sequences of text.
#pragma once

#include "py/py_ref.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::py {

// TypeError "'<type>' object cannot be converted to '<target>'" unless `ok`.
void require_type(PyObject* o, bool ok, const char* target);

// The value stored under the text key, or nullptr when absent (a present None is returned).
PyObject* dict_item(PyObject* dict, std::string_view key);

// None gives nullopt; a str is refused; any other sequence gives its items as texts.
std::optional<std::vector<std::string>> to_optional_texts(PyObject* o);

// A Python bool or a NumPy boolean.
bool to_bool(PyObject* o);

}  // namespace qn::py
