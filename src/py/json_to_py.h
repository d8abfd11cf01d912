// Generic JSON values as Python objects.
#pragma once

#include "py/py_ref.h"

#include "core/json/value.h"

namespace qn::py {

// None, bool, int, float, str, list or dict (keys inserted in the value's ascending key order).
PyRef json_to_py(const json::Value& v);

}  // namespace qn::py
