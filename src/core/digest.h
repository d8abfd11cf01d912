// A content digest: "sha256:" followed by 64 hex digits of the SHA-256 of a blob's bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qn {

class Digest {
 public:
  // Holds `text` unchecked: digests read from stored documents are taken as they stand.
  explicit Digest(std::string text) : text_(std::move(text)) {}

  // The canonical digest of `bytes` (lower-case hex). Cannot fail.
  static Digest of(std::string_view bytes);
  // Checks the prefix and the 64 hex digits (either case) and keeps the text unchanged.
  // Throws StoreError::invalid_digest.
  static Digest parse(std::string_view text);

  const std::string& str() const noexcept { return text_; }
  // The text after the 7-byte "sha256:" prefix.
  std::string_view hex() const noexcept { return std::string_view(text_).substr(7); }

  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;

 private:
  std::string text_;
};

// The Digest of bytes that arrive in pieces, as Digest::of would give for all of them joined.
// Thread safety: one owner at a time.
class DigestStream {
 public:
  DigestStream();
  void update(std::string_view piece);
  // Ends the stream; call once.
  Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// The 32 raw bytes of SHA-256(bytes).
std::string sha256_raw(std::string_view bytes);

}  // namespace qn
