// Reading a document that came out of the store.
#pragma once

#include <type_traits>

#include "core/json/error.h"
#include "core/store_error.h"

namespace qn::json {

// Runs `read` and gives a JSON reader error as StoreError::manifest with the reader's text: a
// stored document that does not read is a manifest error wherever it is read.
template <class F>
std::invoke_result_t<F&> read_stored(F&& read) {
  try {
    return read();
  } catch (const Error& e) {
    throw StoreError::manifest(e.what());
  }
}

}  // namespace qn::json
