/*
 * Builds the effects ledger and writes it out as a blob. append tags each entry with HMAC-SHA256
 * under the session secret. The HMAC covers the hex of the previous entry's canonical digest
 * followed by the entry's own. canonical_digest hashes to_json with the tag cleared, so no tag
 * covers itself. encode_blob writes a hand-built header line and then one to_json line per entry,
 * and write_blob stores that text.
 */
#include "effects/ledger.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "core/hex.h"
#include "core/json/writer.h"

namespace qn {

// A linear scan where a text's index in kSideEffectClassTexts is its enumerator, so matching is
// exact and case-sensitive: "network-only" gives network_only, while "network_only" or "Pure"
// falls through to irreversible.
SideEffectClass side_effect_class_of(std::string_view text) {
  for (size_t i = 0; i < kSideEffectClassTexts.size(); ++i) {
    if (kSideEffectClassTexts[i] == text) return static_cast<SideEffectClass>(i);
  }
  return SideEffectClass::irreversible;
}

std::string LedgerEntry::to_json() const {
  std::string out;
  // A capacity guess covering the fixed keys and values plus the two caller-sized strings; a short
  // guess only means more growth, never different output.
  out.reserve(320 + tool_id.size() + idempotency_key.size());
  json::Writer w(out);
  w.begin_object();
  w.key("ts").timestamp(ts);
  w.key("tool_id").string(tool_id);
  w.key("args_hash").string(args_hash.str());
  w.key("idempotency_key").string(idempotency_key);
  w.key("result_hash").string(result_hash.str());
  w.key("side_effect_class").string(side_effect_class_text(side_effect_class));
  w.key("session_hmac").string(session_hmac);
  w.end_object();
  return out;
}

Digest LedgerEntry::canonical_digest() const {
  LedgerEntry copy = *this;
  // Clearing the tag makes the digest independent of session_hmac, so append can compute it before
  // the tag exists, and a reader can recompute it from a stored entry.
  copy.session_hmac.clear();
  return Digest::of(copy.to_json());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key must still be a valid pointer.
  static const unsigned char kNoBytes = 0;
  const void* key_ptr = key.empty() ? &kNoBytes : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &len)) {
    throw std::runtime_error("HMAC-SHA256 computation failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(tag), len));
}

const LedgerEntry& Ledger::append(Timestamp ts, std::string_view tool_id, Digest args_hash,
                                  std::string idempotency_key, Digest result_hash,
                                  SideEffectClass side_effect_class) {
  LedgerEntry entry{ts,
                    std::string(tool_id),
                    std::move(args_hash),
                    std::move(idempotency_key),
                    std::move(result_hash),
                    side_effect_class,
                    {}};
  std::string message;
  message.reserve(128);
  // The first entry's message is its own digest hex alone. Each later message begins with the
  // predecessor's canonical digest, which excludes the predecessor's tag, so the chain links
  // entries through their contents rather than through their tags.
  if (!entries_.empty()) message += entries_.back().canonical_digest().hex();
  message += entry.canonical_digest().hex();
  entry.session_hmac = hmac_sha256_hex(session_secret_, message);
  entries_.push_back(std::move(entry));
  return entries_.back();
}

std::string Ledger::encode_blob(LedgerHeader header) const {
  std::string out =
      "{\"entries\":" + std::to_string(entries_.size()) + ",\"kind\":\"effects.ledger.v1\"";
  // The header's keys are in byte order, as a generic JSON object writes them.
  if (header == LedgerHeader::tamper_detection)
    out += ",\"verification_mode\":\"tamper-detection\"";
  // Each entry follows as its own newline-terminated line, in append order.
  out += "}\n";
  for (const LedgerEntry& e : entries_) {
    out += e.to_json();
    out += '\n';
  }
  return out;
}

Digest Ledger::write_blob(BlobStore& store, LedgerHeader header) const {
  return store.put(encode_blob(header));
}

}  // namespace qn
