/*
 * Tests digest text, parsing, error texts and hex coding. Digest::of hashes bytes into a "sha256:"
 * prefix followed by 64 hex digits, and Digest::parse accepts that form back exactly as written.
 * Every parse failure throws a StoreError of kind InvalidDigest whose message quotes the input
 * with escapes. The hex tests check from_hex's messages, which the StoreError carries as its inner
 * text.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/store_error.h"

namespace qn {
namespace {

// Expected text of Digest::of(""): the prefix and 64 lowercase hex digits.
const std::string kEmpty =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Digest, OfEmptyAndRoundTrip) {
  EXPECT_EQ(Digest::of("").str(), kEmpty);
  Digest d = Digest::of("abc");
  EXPECT_EQ(Digest::parse(d.str()), d);
  // hex() is str() without the 7-character "sha256:" prefix.
  EXPECT_EQ(d.hex(), d.str().substr(7));
}

// Parse keeps the hex as given, with no lowercasing, and equality compares that text, so the
// upper-case spelling of the empty digest is not equal to Digest::of("").
TEST(Digest, UpperCaseHexIsKeptAndDiffers) {
  std::string upper = "sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  Digest d = Digest::parse(upper);
  EXPECT_EQ(d.str(), upper);
  EXPECT_NE(d, Digest::of(""));
}

struct ParseCase {
  std::string input;
  std::string message;
};

TEST(Digest, ParseFailures) {
  const std::string hex64(64, 'a');
  const ParseCase cases[] = {
      {"abc", "invalid digest: missing sha256: prefix in \"abc\""},
      {"", "invalid digest: missing sha256: prefix in \"\""},
      {"SHA256:" + hex64, "invalid digest: missing sha256: prefix in \"SHA256:" + hex64 + "\""},
      {"sha256", "invalid digest: missing sha256: prefix in \"sha256\""},
      {"sha256:" + hex64.substr(1),
       "invalid digest: not 64 hex chars: \"sha256:" + hex64.substr(1) + "\""},
      {"sha256:" + hex64 + "a", "invalid digest: not 64 hex chars: \"sha256:" + hex64 + "a\""},
      {"sha256:g" + hex64.substr(1),
       "invalid digest: not 64 hex chars: \"sha256:g" + hex64.substr(1) + "\""},
      // 64 characters, one of them non-ASCII: too many bytes.
      {"sha256:\xc3\xa9" + hex64.substr(1),
       "invalid digest: not 64 hex chars: \"sha256:\xc3\xa9" + hex64.substr(1) + "\""},
      {"a\n\"\\\t\r", "invalid digest: missing sha256: prefix in \"a\\n\\\"\\\\\\t\\r\""},
      {std::string("x\0y", 3), "invalid digest: missing sha256: prefix in \"x\\0y\""},
      {"\x01\xcc\x81", "invalid digest: missing sha256: prefix in \"\\u{1}\\u{301}\""},
      {"\xff", "invalid digest: missing sha256: prefix in \"\xef\xbf\xbd\""},
  };
  // Each case must throw; if parse returns, the case fails.
  for (const auto& c : cases) {
    try {
      Digest::parse(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreErrorKind::InvalidDigest);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Each factory prefixes its category, and integrity uses its own sentence. inner() is the text
// without that wording.
TEST(StoreError, DisplayTexts) {
  EXPECT_STREQ(StoreError::io_errno(2).what(), "io: No such file or directory (os error 2)");
  EXPECT_STREQ(StoreError::io("incomplete frame").what(), "io: incomplete frame");
  EXPECT_STREQ(StoreError::manifest("x").what(), "manifest: x");
  EXPECT_STREQ(StoreError::hex("x").what(), "hex: x");
  EXPECT_STREQ(StoreError::invalid_digest("x").what(), "invalid digest: x");
  EXPECT_STREQ(StoreError::integrity("x").what(), "CAS integrity check failed for x");
  EXPECT_STREQ(StoreError::not_implemented("x").what(), "not yet implemented: x");
  EXPECT_EQ(StoreError::integrity("x").inner(), "x");
}

// from_hex takes either case, and to_hex writes lowercase. The odd-length check comes before the
// character check, so "zzz" reports odd digits. The position is a byte offset. For "é" the
// reported character is its first byte, 0xC3, taken as a code point and written back in UTF-8.
TEST(Hex, DecodeMessages) {
  EXPECT_EQ(from_hex("00ffAB"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(to_hex(std::string("\x00\xff\xab", 3)), "00ffab");
  auto message = [](std::string_view text) {
    try {
      from_hex(text);
    } catch (const StoreError& e) {
      return e.inner();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message("abc"), "Odd number of digits");
  EXPECT_EQ(message("zzz"), "Odd number of digits");
  EXPECT_EQ(message("abcz"), "Invalid character 'z' at position 3");
  EXPECT_EQ(message("ab'c"), "Invalid character '\\'' at position 2");
  EXPECT_EQ(message("ab\n0"), "Invalid character '\\n' at position 2");
  EXPECT_EQ(message("\xc3\xa9"), "Invalid character '\xc3\x83' at position 0");
}

}  // namespace
}  // namespace qn
