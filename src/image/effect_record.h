// One tool call as the snapshot's caller describes it, and its entry in the ledger.
#pragma once

#include <optional>
#include <string>

#include "effects/ledger.h"

namespace qn {

// The caller's texts as given; an absent field takes its default in append_effect.
struct EffectRecord {
  std::string tool_id;
  std::optional<std::string> args_hash;
  std::optional<std::string> result_hash;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> side_effect_class;
  std::optional<std::string> ts;
  std::optional<std::string> timestamp;
};

// Appends the record's entry to `ledger`. A hash text that is no digest (absent, empty) becomes
// the digest of the empty bytes; the class defaults to irreversible (side_effect_class_of); the
// time is `ts` when given, else `timestamp`, and the clock's now when neither parses as strict
// RFC 3339. Never refuses a record.
void append_effect(Ledger& ledger, const EffectRecord& record);

}  // namespace qn
