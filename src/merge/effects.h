// The effects layer of a merge: the two sides' ledgers are not combined but checked, counted and
// named in a small "effects.merged.v1" record, which becomes the merged image's effects layer.
//
// Thread safety: runs on the calling thread and shares nothing but the blob store, whose own
// rule applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"
#include "core/json/value.h"
#include "effects/ledger.h"

namespace qn {

inline constexpr std::string_view kMergedEffectsKind = "effects.merged.v1";
inline constexpr std::string_view kLedgerKind = "effects.ledger.v1";

struct MergedEffectsSummary {
  uint64_t a_entries = 0;
  uint64_t b_entries = 0;
  // B's entries whose "side_effect_class" is the string "irreversible".
  uint64_t b_irreversible_cached = 0;
  friend bool operator==(const MergedEffectsSummary&, const MergedEffectsSummary&) = default;
};

struct MergedEffects {
  std::string kind{kMergedEffectsKind};
  // The three ledger digests as the manifests name them; the ancestor's is never read.
  Digest parent_a{std::string()};
  Digest parent_b{std::string()};
  Digest ancestor{std::string()};
  std::vector<SideEffectClass> replay_with_new_key;  // in the caller's order, duplicates kept
  MergedEffectsSummary summary;
  friend bool operator==(const MergedEffects&, const MergedEffects&) = default;
};

// The record's compact JSON, keys in field order, no line feed at the end. Cannot fail.
std::string merged_effects_bytes(const MergedEffects& record);

// Checks A's ledger header and counts its entry lines without parsing them, then checks B's and
// parses each of its entries to count the irreversible ones; stores the record and returns its
// digest. Throws StoreError: the blob store's error, the manifest case for a header or B entry
// that is not JSON, the integrity case ("expected effects.ledger.v1, got <debug value>") for a
// header of another kind. Nothing is stored before both ledgers passed.
Digest merge_effects(BlobStore& store, const Digest& a_ledger, const Digest& b_ledger,
                     const Digest& ancestor_ledger,
                     std::vector<SideEffectClass> replay_with_new_key);

// A JSON value in the debug notation of error texts: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"k": ..} (keys in byte order, texts debug-quoted).
std::string debug_value(const json::Value& v);

}  // namespace qn
