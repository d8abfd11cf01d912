/*
 * Turns a caller's tool-call record into a ledger entry, replacing each missing or unparsable
 * field with a default instead of refusing it.
 */
#include "image/effect_record.h"

#include <string_view>

#include "core/store_error.h"
#include "core/timestamp.h"

namespace qn {
namespace {

constexpr std::string_view kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Any text that Digest::parse refuses, including the empty text given for an absent args_hash,
// becomes kEmptyDigest.
Digest digest_or_empty(const std::string& text) {
  try {
    return Digest::parse(text);
  } catch (const StoreError&) {
    return Digest(std::string(kEmptyDigest));
  }
}

// A tool call's time is strict RFC 3339: a four-digit year (no sign) and an explicit offset
// ("Z" or numeric); "UTC" names are refused.
std::optional<Timestamp> parse_effect_time(std::string_view text) {
  // A leading digit rules out signed years and leading white space. The last-character and
  // sixth-from-last checks demand "Z" or an offset such as "+01:00" before parse_rfc3339 checks
  // the rest.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  bool zulu = text.back() == 'Z' || text.back() == 'z';
  bool numeric = text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-');
  if (!zulu && !numeric) return std::nullopt;
  return parse_rfc3339(text);
}

}  // namespace

void append_effect(Ledger& ledger, const EffectRecord& record) {
  // A present ts is used even when it fails to parse; timestamp is then never tried and the entry
  // gets the clock's now.
  const std::optional<std::string>& when = record.ts ? record.ts : record.timestamp;
  std::optional<Timestamp> parsed = when ? parse_effect_time(*when) : std::nullopt;
  ledger.append(parsed.value_or(Timestamp::now()), record.tool_id,
                digest_or_empty(record.args_hash.value_or("")), record.idempotency_key.value_or(""),
                digest_or_empty(record.result_hash.value_or(std::string(kEmptyDigest))),
                side_effect_class_of(record.side_effect_class.value_or("irreversible")));
}

}  // namespace qn
