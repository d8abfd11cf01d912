// The Python class QnStore: one shared reference to a store handle.
#pragma once

#include "py/py_ref.h"

#include <memory>

#include "core/store.h"

namespace qn::py {

// Creates the class (once, at module init). Returns a new reference or nullptr with an error.
PyObject* create_qn_store_type();

bool is_qn_store(PyObject* o);
std::shared_ptr<QnStore> store_handle(PyObject* o);

}  // namespace qn::py
