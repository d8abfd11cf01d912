/*
 * Checks the effects ledger. Each appended entry renders as a JSON line with fields in a fixed
 * order and carries a session HMAC over the canonical digests of every entry up to and including
 * it. A ledger encodes as a header line with the entry count and kind, followed by one line per
 * entry. An optional header mode adds a verification_mode field and leaves the entry lines
 * unchanged. write_blob stores that encoding and returns its digest.
 */
#include "effects/ledger.h"

#include <gtest/gtest.h>

#include <map>

#include "test_support.h"

namespace qn {
namespace {

using test::MemoryBlobStore;

const Timestamp kTs{1704103200, 0};  // 2024-01-01T10:00:00Z

// The first entry has no idempotency key and is irreversible. The second comes half a second
// later, with key "k-1" and the network-only class.
Ledger two_entries(std::string key) {
  Ledger l(std::move(key));
  l.append(kTs, "send_email", Digest::of("args"), "", Digest::of(""),
           SideEffectClass::irreversible);
  l.append(Timestamp{1704103200, 500000000}, "read", Digest::of("a2"), "k-1", Digest::of("r"),
           SideEffectClass::network_only);
  return l;
}

TEST(Ledger, EntryJsonIsCanonical) {
  Ledger l = two_entries("k");
  const LedgerEntry& e = l.entries()[0];
  EXPECT_EQ(e.to_json(),
            "{\"ts\":\"2024-01-01T10:00:00Z\",\"tool_id\":\"send_email\",\"args_hash\":\"" +
                Digest::of("args").str() + "\",\"idempotency_key\":\"\",\"result_hash\":\"" +
                Digest::of("").str() +
                "\",\"side_effect_class\":\"irreversible\",\"session_hmac\":\"" + e.session_hmac +
                "\"}");
  EXPECT_NE(l.entries()[1].to_json().find("\"ts\":\"2024-01-01T10:00:00.500Z\""),
            std::string::npos);
  EXPECT_NE(l.entries()[1].to_json().find("\"side_effect_class\":\"network-only\""),
            std::string::npos);
}

// Tag n is HMAC-SHA256, under the session key, of the hex canonical digests of entries 0 to n
// joined together, so entry 1's tag depends on entry 0. An empty key still gives a 64-character
// hex tag.
TEST(Ledger, TagsChainCanonicalDigests) {
  for (std::string key : {std::string("secret"), std::string()}) {
    Ledger l = two_entries(key);
    const auto& e = l.entries();
    std::string d0(e[0].canonical_digest().hex()), d1(e[1].canonical_digest().hex());
    EXPECT_EQ(e[0].session_hmac, hmac_sha256_hex(key, d0));
    EXPECT_EQ(e[1].session_hmac, hmac_sha256_hex(key, d0 + d1));
    EXPECT_EQ(e[0].session_hmac.size(), 64u);
  }
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Two identical entries get different tags, because the second tag covers both digests.
TEST(Ledger, RepeatedCallsGetDifferentTags) {
  Ledger l("k");
  for (int i = 0; i < 2; ++i) {
    l.append(kTs, "t", Digest::of(""), "", Digest::of(""), SideEffectClass::pure);
  }
  EXPECT_NE(l.entries()[0].session_hmac, l.entries()[1].session_hmac);
}

// An empty ledger still writes its header, with entries 0. Every line ends in a newline, the last
// one included.
TEST(Ledger, BlobHasHeaderAndOneLinePerEntry) {
  MemoryBlobStore store;
  Ledger empty("k");
  Digest d = empty.write_blob(store);
  EXPECT_EQ(store.get(d), "{\"entries\":0,\"kind\":\"effects.ledger.v1\"}\n");
  Ledger l = two_entries("k");
  EXPECT_EQ(l.encode_blob(), "{\"entries\":2,\"kind\":\"effects.ledger.v1\"}\n" +
                                 l.entries()[0].to_json() + "\n" + l.entries()[1].to_json() + "\n");
}

// Comparing the two encodings from their first newline onward shows that the entry lines are
// identical in both modes.
TEST(Ledger, TamperDetectionHeaderChangesOnlyTheFirstLine) {
  MemoryBlobStore store;
  Digest d = Ledger("k").write_blob(store, LedgerHeader::tamper_detection);
  EXPECT_EQ(store.get(d),
            "{\"entries\":0,\"kind\":\"effects.ledger.v1\","
            "\"verification_mode\":\"tamper-detection\"}\n");
  Ledger l = two_entries("k");
  std::string plain = l.encode_blob();
  std::string marked = l.encode_blob(LedgerHeader::tamper_detection);
  EXPECT_EQ(marked.substr(0, marked.find('\n')),
            "{\"entries\":2,\"kind\":\"effects.ledger.v1\",\"verification_mode\":\"tamper-"
            "detection\"}");
  EXPECT_EQ(marked.substr(marked.find('\n')), plain.substr(plain.find('\n')));
}

}  // namespace
}  // namespace qn
