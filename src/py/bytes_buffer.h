// A Python bytes object that a blob is decoded into, so that read_blob returns the decoded
// content without copying it.
#pragma once

#include "py/py_ref.h"

#include "core/blob_streams.h"

namespace qn::py {

// Thread safety: used with the interpreter lock held, by one call.
class BytesBuffer final : public BlobBuffer {
 public:
  // Makes a new bytes object of `capacity` bytes, the first `kept` copied from the old one.
  // Throws std::bad_alloc (the caller's MemoryError) when Python cannot make it.
  void reserve(size_t capacity, size_t kept) override;
  std::span<char> room(size_t from) override;
  // Copies into an object of the exact size when it is smaller than the capacity, which
  // happens only for blobs that did not declare their size.
  void finish(size_t size) override;
  // The finished bytes object (a new reference).
  PyObject* release() { return bytes_.release(); }

 private:
  PyRef bytes_;
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace qn::py
