// The content store's one error type. Every layer above it throws StoreError too, and the Python
// boundary maps its case to an exception class.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qn {

// Case order is part of the contract (it is the case numbering).
enum class StoreErrorKind { Io, Manifest, Hex, InvalidDigest, Integrity, NotImplemented };

// The case's name: "io", "manifest", "hex", "invalid digest", "integrity" or "not yet
// implemented". The display and the Python boundary both prefix the inner text with it.
std::string_view store_error_label(StoreErrorKind kind);

class StoreError : public std::exception {
 public:
  StoreError(StoreErrorKind kind, std::string inner);

  // An I/O error the store raises itself, shown with its own message alone.
  static StoreError io(std::string message);
  // An I/O error reported by the operating system: "<strerror> (os error N)".
  static StoreError io_errno(int err);
  static StoreError manifest(std::string json_error_text);
  static StoreError hex(std::string text);
  static StoreError invalid_digest(std::string text);
  static StoreError integrity(std::string text);
  static StoreError not_implemented(std::string text);

  StoreErrorKind kind() const noexcept { return kind_; }
  // The carried text without the case's display prefix.
  const std::string& inner() const noexcept { return inner_; }
  // The display text: the case's prefix followed by the inner text.
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  StoreErrorKind kind_;
  std::string inner_;
  std::string display_;
};

// The io error for memory that could not be had, as a library reports it (the text is the
// library's own), so that callers that know what was being stored can say which.
class MemoryExhausted : public StoreError {
 public:
  explicit MemoryExhausted(std::string text) : StoreError(StoreErrorKind::Io, std::move(text)) {}
};

// The operating system's text for an error number, followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace qn
