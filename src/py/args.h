// Argument conversions shared by every module function.
#pragma once

#include "py/py_ref.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/store.h"

namespace qn::py {

// The QnStore instance's handle; TypeError "'<type>' object cannot be converted to 'QnStore'".
std::shared_ptr<QnStore> to_store(PyObject* o);

// A str (or subclass) as UTF-8; TypeError for anything else; the encoder's own error for a lone
// surrogate.
std::string to_text(PyObject* o);

// A byte sequence: bytes/bytearray copied at once, any other sequence walked item by item
// (each an integer 0..255). A str is refused.
std::string to_bytes(PyObject* o);

// "~/rest" joined onto HOME when HOME is set and valid UTF-8; anything else unchanged.
std::filesystem::path expand_home(const std::string& s);

// The text of a type's attribute `attr`, read once, or nullopt when the read raises or gives
// anything but a str (the read's own exception is dropped). The type's code may run, but nothing
// here calls back into the converters, so a type that lies about its names cannot recurse.
std::optional<std::string> type_attr_text(PyObject* type, const char* attr);

// The qualified name of an object's type, for messages; "<unknown type>" when the type gives no
// str for it. A failure to read the name never replaces the error being reported.
std::string type_qualname(PyObject* o);

// New str from UTF-8 bytes (undecodable bytes kept as surrogate escapes).
PyRef text_to_py(std::string_view s);

}  // namespace qn::py
