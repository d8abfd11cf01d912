// The boundary between C++ errors and Python exceptions.
#pragma once

#include "py/py_ref.h"

#include <string>

#include "core/store_error.h"

namespace qn::py {

// Thrown when a Python exception is already set and the call must unwind to the guard.
struct PyErrorSet {};

// Throws PyErrorSet when `o` is null (a C-API call failed), otherwise owns it.
PyRef check(PyObject* o);

// Sets the Python exception a StoreError maps to.
void to_py_err(const StoreError& e);

// Raises `type` with `message` and unwinds to the call guard.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Sets a Python exception for the C++ exception being handled: MemoryError for bad_alloc,
// ValueError for InputError, RuntimeError for anything else.
void set_from_current_exception() noexcept;

// Re-raises a pending exception of exactly TypeError as "argument '<name>': <message>".
void prefix_type_error(const char* name);

// Runs `body` so that no C++ exception reaches the interpreter: StoreError goes through
// to_py_err, an already-set Python error passes, anything else becomes a Python exception
// (set_from_current_exception).
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PyErrorSet&) {
  } catch (const StoreError& e) {
    to_py_err(e);
  } catch (...) {
    set_from_current_exception();
  }
  return nullptr;
}

// Runs the conversion of parameter `name`, prefixing a TypeError it raises.
template <class F>
auto convert_arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (const PyErrorSet&) {
    prefix_type_error(name);
    throw;
  }
}

}  // namespace qn::py
