/*
 * Builds StoreError values. Each factory pairs a kind with the inner text, and the constructor
 * composes the display text once, from a label looked up by the kind's numeric value, so what()
 * only returns a stored string. For example, io("x") displays as "io: x", and integrity("x")
 * displays as "CAS integrity check failed for x".
 */
#include "core/store_error.h"

#include <array>
#include <cstring>
#include <utility>

namespace qn {
namespace {

// Indexed by StoreErrorKind's numeric value, so the entries must stay in the enum's order and
// count.
constexpr std::array<std::string_view, 6> kLabels = {
    "io", "manifest", "hex", "invalid digest", "integrity", "not yet implemented"};

// The display names every case by its label except integrity, which reads as a sentence.
std::string display_prefix(StoreErrorKind kind) {
  if (kind == StoreErrorKind::Integrity) return "CAS integrity check failed for ";
  return std::string(store_error_label(kind)) + ": ";
}

}  // namespace

std::string_view store_error_label(StoreErrorKind kind) {
  return kLabels[static_cast<size_t>(kind)];
}

// display_ reads inner_ after the move, which works because members initialize in declaration
// order and inner_ is declared before display_.
StoreError::StoreError(StoreErrorKind kind, std::string inner)
    : kind_(kind), inner_(std::move(inner)), display_(display_prefix(kind) + inner_) {}

StoreError StoreError::io(std::string message) {
  return StoreError(StoreErrorKind::Io, std::move(message));
}
StoreError StoreError::io_errno(int err) {
  return StoreError(StoreErrorKind::Io, os_error_text(err));
}
StoreError StoreError::manifest(std::string text) {
  return StoreError(StoreErrorKind::Manifest, std::move(text));
}
StoreError StoreError::hex(std::string text) {
  return StoreError(StoreErrorKind::Hex, std::move(text));
}
StoreError StoreError::invalid_digest(std::string text) {
  return StoreError(StoreErrorKind::InvalidDigest, std::move(text));
}
StoreError StoreError::integrity(std::string text) {
  return StoreError(StoreErrorKind::Integrity, std::move(text));
}
StoreError StoreError::not_implemented(std::string text) {
  return StoreError(StoreErrorKind::NotImplemented, std::move(text));
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not point into buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace qn
