// The module functions, each defined in the file named after it.
#pragma once

#include "py/py_ref.h"

namespace qn::py {

PyObject* digest_of(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* put_blob(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* read_blob(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* read_manifest(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* snapshot_filesystem(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* checkout_filesystem(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* merge(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace qn::py
