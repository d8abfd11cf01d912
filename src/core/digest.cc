#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "core/hex.h"
#include "core/store_error.h"
#include "core/text.h"

namespace qn {
namespace {

constexpr std::string_view kPrefix = "sha256:";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// OpenSSL's exit handler frees only the exiting thread's state and then the key that finds
// other threads' state; the capture's pool threads, joined later at exit, would then leave
// theirs behind. Without the handler every thread frees its own state when it ends.
[[maybe_unused]] const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::runtime_error("SHA-256 computation failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Digest Digest::of(std::string_view bytes) {
  std::string text;
  text.reserve(71);
  text += kPrefix;
  text += to_hex(sha256_raw(bytes));
  return Digest(std::move(text));
}

Digest Digest::parse(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    throw StoreError::invalid_digest("missing sha256: prefix in " + debug_quote(text));
  }
  bool ok = text.size() == 71;
  for (size_t i = kPrefix.size(); ok && i < text.size(); ++i) ok = is_hex_digit(text[i]);
  if (!ok) throw StoreError::invalid_digest("not 64 hex chars: " + debug_quote(text));
  return Digest(std::string(text));
}

}  // namespace qn
