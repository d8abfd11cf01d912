/*
 * Pins dare and ties_merge to exact results. Worked examples are compared bit for bit through
 * expect_bits_eq, so a flipped sign of zero or a change in the last rounding bit fails a test. Bad
 * arguments must throw StoreError of kind Integrity. integrity_text returns that error's message,
 * so whole texts are compared, including how each bad number is printed. ties2 wraps two vectors
 * into the span array that ties_merge takes.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/store_error.h"
#include "model/arithmetic.h"

namespace qn {
namespace {

using Floats = std::vector<float>;

// Compares bit patterns, so that +0.0 and -0.0 are told apart.
void expect_bits_eq(const Floats& got, const Floats& want) {
  // A length mismatch ends the test here, before the loop could index past the end of the shorter
  // vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << "element " << i << ": got " << got[i] << ", want " << want[i];
  }
}

// Returns the message of the StoreError that fn throws and checks its kind. Another exception type
// propagates and fails the test; no throw records a failure and returns an empty string, which
// matches no expected text.
template <typename Fn>
std::string integrity_text(Fn&& fn) {
  try {
    fn();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreErrorKind::Integrity);
    return e.what();
  }
  ADD_FAILURE() << "no StoreError thrown";
  return "";
}

Floats ties2(const Floats& a, const Floats& b, double keep_top, float lambda) {
  const std::array<std::span<const float>, 2> views{a, b};
  return ties_merge(views, keep_top, lambda);
}

// The SplitMix64 draws for seed 0 (first output skipped). A draw equal to p keeps its element and
// the next larger p drops it, so both calls together pin each u to the bit.
TEST(Dare, SeedZeroDrawsMatchTestVector) {
  const std::array<double, 5> draws{0.43152799704850997, 0.026433771592597743, 0.9708819781538285,
                                    0.10634669156721244, 0.32732576421812576};
  const Floats ones(draws.size(), 1.0f);
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const double u = draws[i];
    // A kept element is scaled, never zeroed, so any nonzero result means kept and exactly 0 means
    // dropped.
    EXPECT_NE(dare(ones, u, 0)[i], 0.0f) << "draw " << i + 1 << " equal to p must survive";
    EXPECT_EQ(dare(ones, std::nextafter(u, 1.0), 0)[i], 0.0f) << "draw " << i + 1;
  }
}

TEST(Dare, WorkedExample) {
  const Floats delta{1.0f, -2.0f, 3.0f, 0.5f, -0.25f};
  // With seed 0 and p = 0.3, draws 2 and 4 (0.026… and 0.106…) fall below p, so elements 1 and 3
  // become +0.0. The rest are divided by 1 - p = 0.7, e.g. 3.0 / 0.7 = 4.2857142.
  expect_bits_eq(dare(delta, 0.3, 0),
                 {1.4285714626312256f, 0.0f, 4.285714149475098f, 0.0f, -0.3571428656578064f});
}

TEST(Dare, DroppedNegativeIsPositiveZeroAndLengthKept) {
  const Floats delta(1000, -1.0f);
  // With p = 0.5 each kept -1 becomes -2; the window of 400 to 600 drops around the expected 500
  // catches a drop rate far from p.
  const Floats out = dare(delta, 0.5, 42);
  ASSERT_EQ(out.size(), delta.size());
  std::size_t dropped = 0;
  for (float x : out) {
    if (x == 0.0f) {
      EXPECT_FALSE(std::signbit(x));
      ++dropped;
    } else {
      EXPECT_EQ(x, -2.0f);
    }
  }
  EXPECT_GT(dropped, 400u);
  EXPECT_LT(dropped, 600u);
}

TEST(Dare, SeedWrapsAroundAndIsDeterministic) {
  const Floats delta{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The largest seed is accepted and repeats bit for bit; differing from seed 0 shows that the
  // seed feeds the draws.
  expect_bits_eq(dare(delta, 0.4, max), dare(delta, 0.4, max));
  EXPECT_NE(dare(delta, 0.4, max), dare(delta, 0.4, 0));
}

TEST(Dare, EmptyDeltaWithValidPIsEmpty) { EXPECT_TRUE(dare({}, 0.5, 7).empty()); }

struct BadP {
  double p;
  const char* text;
};

TEST(Dare, BadPFailsEvenForEmptyDelta) {
  // p is checked before the delta is looked at, and the message prints the value as written: -0.0
  // as -0, and 1e21 in full digits, not exponent form.
  const BadP cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.5, "1.5"},
      {-0.0000001, "-0.0000001"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
  };
  const Floats some{1.0f};
  for (const auto& c : cases) {
    const std::string want =
        std::string("CAS integrity check failed for dare: p must be in (0,1), got ") + c.text;
    EXPECT_EQ(integrity_text([&] { dare({}, c.p, 0); }), want);
    EXPECT_EQ(integrity_text([&] { dare(some, c.p, 0); }), want);
  }
}

TEST(Ties, WorkedExample) {
  const Floats a{0.5f, -1.0f, 0.25f, 2.0f, 0.4f};
  const Floats b{-0.75f, -0.5f, 0.0f, 1.0f, -0.4f};
  // Signs are elected by the sum of the values: at coordinate 0, 0.5 - 0.75 = -0.25 elects minus,
  // so only -0.75 counts, and -0.75 * 0.5 = -0.375. At coordinate 3, 2 and 1 average 1.5, and 1.5
  // * 0.5 = 0.75.
  expect_bits_eq(ties2(a, b, 0.2, 0.5f), {-0.375f, -0.375f, 0.0f, 0.75f, 0.2f});
}

TEST(Ties, SingleDeltaIsTrimmedAndScaled) {
  // Ten distinct magnitudes: floor(0.2 * 10) = 2, so the two smallest go.
  const Floats d{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f, 0.7f, -0.8f, 0.9f, -1.0f};
  const std::array<std::span<const float>, 1> views{d};
  expect_bits_eq(ties_merge(views, 0.2, 2.0f),
                 {0.0f, 0.0f, 0.6f, -0.8f, 1.0f, -1.2f, 1.4f, -1.6f, 1.8f, -2.0f});
}

// Four values trim floor(0.2 * 4) = 0. Six values would trim floor(1.2) = 1, yet none goes when
// all magnitudes are equal.
TEST(Ties, ShortVectorsAndEqualMagnitudesAreNotTrimmed) {
  const Floats four{0.1f, -0.2f, 0.3f, 4.0f};
  const std::array<std::span<const float>, 1> v4{four};
  expect_bits_eq(ties_merge(v4, 0.2, 1.0f), four);
  const Floats equal{1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
  const std::array<std::span<const float>, 1> ve{equal};
  expect_bits_eq(ties_merge(ve, 0.2, 1.0f), equal);
}

TEST(Ties, KeepTopExtremes) {
  // At coordinate 0, 0.01 - 0.02 = -0.01 elects minus, so only -0.02 remains; at coordinate 5, 7
  // and 1 average to 4.
  const Floats a{0.01f, -3.0f, 2.0f, 0.5f, -0.25f, 7.0f};
  const Floats b{-0.02f, 1.0f, 2.0f, -0.5f, -0.75f, 1.0f};
  // 0 trims nothing: every nonzero value votes and counts.
  expect_bits_eq(ties2(a, b, 0.0, 1.0f), {-0.02f, -3.0f, 2.0f, 0.5f, -0.5f, 4.0f});
  // 1 trims everything.
  expect_bits_eq(ties2(a, b, 1.0, 1.0f), Floats(6, 0.0f));
}

TEST(Ties, TieElectsPlusAndNegativeLambdaFlips) {
  const Floats a{1.0f, 0.0f, 3.0f};
  // Coordinate 0 sums to 0, a tie, so plus wins: its mean, 1, times -1 gives -1.
  const Floats b{-1.0f, 0.0f, 1.0f};
  // Coordinate 1 has no surviving value: +0.0 times a negative lambda is -0.0.
  expect_bits_eq(ties2(a, b, 0.0, -1.0f), {-1.0f, -0.0f, -2.0f});
}

TEST(Ties, MeanIsTakenInDoublePrecision) {
  // 16777216 + 1 is not representable in float; the 64-bit sum keeps it until the mean.
  const Floats a{16777216.0f};
  const Floats b{1.0f};
  const Floats c{1.0f};
  const std::array<std::span<const float>, 3> views{a, b, c};
  // A float sum would round 16777216 + 1 back to 16777216 and end there; the double sum 16777218,
  // divided by 3 and scaled by 3, gives 16777218 exactly.
  expect_bits_eq(ties_merge(views, 0.0, 3.0f), {16777218.0f});
}

TEST(Ties, EmptyDeltasGiveEmptyResult) {
  const Floats empty;
  // Deltas of length zero give an empty result for every valid keep_top, the extremes included.
  for (double q : {0.0, 0.2, 1.0}) EXPECT_TRUE(ties2(empty, empty, q, 1.0f).empty());
}

TEST(Ties, Errors) {
  // No deltas at all is an error, unlike deltas that merely have no elements.
  EXPECT_EQ(integrity_text([] { ties_merge({}, 0.2, 1.0f); }),
            "CAS integrity check failed for ties_merge: no deltas");

  const Floats five(5, 1.0f), four(4, 1.0f);
  const std::array<std::span<const float>, 3> ragged{five, five, four};
  // The length check comes before the keep_top check.
  EXPECT_EQ(integrity_text([&] { ties_merge(ragged, 7.0, 1.0f); }),
            "CAS integrity check failed for ties_merge: delta 2 has len 4, expected 5");

  const struct {
    double keep_top;
    const char* text;
  } bad[] = {{-0.5, "-0.5"},
             {1.0000001, "1.0000001"},
             {std::numeric_limits<double>::quiet_NaN(), "NaN"},
             {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& c : bad) {
    // Values just outside the closed range, NaN and infinity all fail, and each is printed as
    // written.
    EXPECT_EQ(integrity_text([&] { ties2(five, five, c.keep_top, 1.0f); }),
              std::string("CAS integrity check failed for ties_merge: keep_top must be in [0,1], "
                          "got ") +
                  c.text);
  }
}

TEST(Ties, NegativeZeroKeepTopIsValid) {
  const Floats a{1.0f, -2.0f};
  // -0.0 passes the range check and trims nothing, so two equal deltas average to themselves and
  // lambda 1 keeps them.
  expect_bits_eq(ties2(a, a, -0.0, 1.0f), a);
}

}  // namespace
}  // namespace qn
