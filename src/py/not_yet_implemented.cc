// Entry points registered with their final signatures whose bodies have not landed yet.
#include "core/store_error.h"
#include "py/errors.h"
#include "py/functions.h"

namespace qn::py {
namespace {

PyObject* pending(const char* name) {
  return guarded([&]() -> PyObject* { throw StoreError::not_implemented(name); });
}

}  // namespace

PyObject* merge(PyObject*, PyObject*, PyObject*) { return pending("merge"); }

}  // namespace qn::py
