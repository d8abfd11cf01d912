// Binding a call's positional and keyword arguments to a function's parameters, with the
// TypeError texts that Python functions give, so that every message names the function and
// the parameter.
#pragma once

#include "py/py_ref.h"

#include <array>
#include <cstddef>
#include <span>

namespace qn::py {

// What the binder knows of a function: its name as messages show it ("digest_of",
// "QnStore.open"), its parameter names in order, and how many leading ones are required (the
// rest have defaults). Every parameter is positional-or-keyword.
template <std::size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> params;
  std::size_t required;
};

// Fills `slots` (one per parameter) with the argument given for it, or an empty handle. Checks,
// in this order, too many positional arguments, then each keyword in call order (unknown, or
// given twice), then the required parameters still missing; the first failure raises TypeError.
void bind_args(const char* function, std::span<const char* const> params, std::size_t required,
               PyObject* args, PyObject* kwargs, std::span<PyRef> slots);

// The arguments of one call, one owned reference per parameter.
template <std::size_t N>
std::array<PyRef, N> bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
  std::array<PyRef, N> slots;
  bind_args(sig.function, sig.params, sig.required, args, kwargs, slots);
  return slots;
}

}  // namespace qn::py
