// The effects ledger: an image's tool calls in order, each tagged with HMAC-SHA256 over its own
// canonical digest and its predecessor's, so that edits, drops and reorders are detectable.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/timestamp.h"

namespace qn {

enum class SideEffectClass : uint8_t { pure, idempotent, irreversible, network_only };

// The classes' texts, in the enumeration's order.
inline constexpr std::array<std::string_view, 4> kSideEffectClassTexts = {
    "pure", "idempotent", "irreversible", "network-only"};

inline std::string_view side_effect_class_text(SideEffectClass c) {
  return kSideEffectClassTexts[static_cast<size_t>(c)];
}

// The class `text` names; any other text is irreversible, the class that promises nothing.
SideEffectClass side_effect_class_of(std::string_view text);

// How the blob's header line is written. `tamper_detection` adds
// "verification_mode":"tamper-detection", which marks a ledger whose key was drawn at random for
// one snapshot and kept nowhere.
enum class LedgerHeader : uint8_t { plain, tamper_detection };

struct LedgerEntry {
  Timestamp ts;
  std::string tool_id;
  Digest args_hash{""};
  std::string idempotency_key;
  Digest result_hash{""};
  SideEffectClass side_effect_class = SideEffectClass::irreversible;
  std::string session_hmac;

  // The entry's compact JSON object, keys in field order.
  std::string to_json() const;
  // Digest of the entry's JSON with an empty session_hmac: what the tag chain covers.
  Digest canonical_digest() const;
};

// Used by one thread at a time; no lock.
class Ledger {
 public:
  explicit Ledger(std::string session_secret) : session_secret_(std::move(session_secret)) {}

  // Tags a new entry with HMAC(secret, hex(previous canonical digest) + hex(own canonical
  // digest)) and appends it.
  const LedgerEntry& append(Timestamp ts, std::string_view tool_id, Digest args_hash,
                            std::string idempotency_key, Digest result_hash,
                            SideEffectClass side_effect_class);

  // Encodes the header line {"entries":N,"kind":"effects.ledger.v1"} (with the tamper-detection
  // key last when asked) and one line per entry, stores the blob and returns its digest.
  Digest write_blob(BlobStore& store, LedgerHeader header = LedgerHeader::plain) const;
  std::string encode_blob(LedgerHeader header = LedgerHeader::plain) const;

  const std::vector<LedgerEntry>& entries() const noexcept { return entries_; }

 private:
  std::string session_secret_;
  std::vector<LedgerEntry> entries_;
};

// HMAC-SHA256 of `message` under `key` (any length, empty included), as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace qn
