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

// Only an allocation failure inside OpenSSL makes a SHA-256 call fail.
[[noreturn]] void sha256_failed() { throw std::runtime_error("SHA-256 computation failed"); }

Digest digest_of_raw(std::string_view raw) {
  std::string text;
  text.reserve(71);
  text += kPrefix;
  text += to_hex(raw);
  return Digest(std::move(text));
}

}  // namespace

std::string sha256_raw(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    sha256_failed();
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

Digest Digest::of(std::string_view bytes) { return digest_of_raw(sha256_raw(bytes)); }

void DigestStream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

DigestStream::DigestStream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) sha256_failed();
}

void DigestStream::update(std::string_view piece) {
  if (EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) != 1) sha256_failed();
}

Digest DigestStream::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) sha256_failed();
  return digest_of_raw(std::string_view(reinterpret_cast<const char*>(md), len));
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
