#include "py/bytes_buffer.h"

#include <cstring>
#include <new>

namespace qn::py {

void BytesBuffer::reserve(size_t capacity, size_t kept) {
  if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  // A new bytes object's contents are ours to write until it is handed out.
  PyRef bigger =
      PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
  if (!bigger) {
    // "byte string is too large" (an OverflowError) also means that this size cannot be had.
    PyErr_Clear();
    throw std::bad_alloc();
  }
  char* data = PyBytes_AsString(bigger.get());
  if (kept > 0) std::memcpy(data, data_, kept);
  bytes_ = std::move(bigger);
  data_ = data;
  capacity_ = capacity;
}

std::span<char> BytesBuffer::room(size_t from) { return {data_ + from, capacity_ - from}; }

void BytesBuffer::finish(size_t size) {
  if (!bytes_ || size != capacity_) reserve(size, size);
}

}  // namespace qn::py
