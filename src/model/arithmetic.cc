#include "model/arithmetic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "core/store_error.h"
#include "model/decimal_text.h"

namespace qn {
namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// SplitMix64's output function for one state value.
inline double splitmix_uniform(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1p-53;
}

// Trims one delta to the magnitudes at or above its order statistic at `keep_top` * n. Only that
// one statistic is needed, so nth_element on the magnitudes' bit patterns replaces a sort: with
// the sign bit cleared, unsigned order equals float order and stays a strict weak order for NaN.
std::vector<float> trim(std::span<const float> delta, double keep_top) {
  if (keep_top <= 0.0) return std::vector<float>(delta.begin(), delta.end());
  if (keep_top >= 1.0) return std::vector<float>(delta.size(), 0.0f);
  std::vector<float> out(delta.begin(), delta.end());
  if (delta.empty()) return out;

  const std::size_t n = delta.size();
  std::vector<std::uint32_t> magnitudes(n);
  for (std::size_t i = 0; i < n; ++i) {
    magnitudes[i] = std::bit_cast<std::uint32_t>(delta[i]) & 0x7FFFFFFFu;
  }
  const auto scaled = static_cast<std::size_t>(keep_top * static_cast<double>(n));
  const std::size_t idx = std::min(n - 1, scaled);
  std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(idx),
                   magnitudes.end());
  const float threshold = std::bit_cast<float>(magnitudes[idx]);
  for (float& x : out) x = std::fabs(x) < threshold ? 0.0f : x;
  return out;
}

// Keeps x where `keep` holds and gives +0.0 elsewhere, without a branch: which values survive
// is random, so a branch would mispredict often.
inline double keep_or_zero(double x, bool keep) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (0 - std::uint64_t{keep}));
}

constexpr std::size_t kElectionBlock = 256;

// Elects the sign and takes the disjoint mean of coordinates [base, base + len). Summing delta by
// delta over a block keeps every per-coordinate sum in delta order while the inner loops run
// over contiguous memory. Adding +0.0 for a value of the other sign leaves a sum bit for bit
// unchanged, and with no positive value pos stays +0.0, so a count of zero needs no case.
void elect_block(const std::vector<std::vector<float>>& trimmed, std::size_t base, std::size_t len,
                 float lambda, float* out) {
  double pos[kElectionBlock] = {}, neg[kElectionBlock] = {};
  double pos_count[kElectionBlock] = {}, neg_count[kElectionBlock] = {};
  for (const auto& t : trimmed) {
    const float* v = t.data() + base;
    for (std::size_t j = 0; j < len; ++j) {
      const double x = v[j];
      pos[j] += keep_or_zero(x, x > 0.0);
      neg[j] -= keep_or_zero(x, x < 0.0);
      pos_count[j] += x > 0.0 ? 1.0 : 0.0;
      neg_count[j] += x < 0.0 ? 1.0 : 0.0;
    }
  }
  const double scale = lambda;
  for (std::size_t j = 0; j < len; ++j) {
    // The agreeing values' sum is exactly +pos or -neg: both run in delta order, and negating
    // every addend of a round-to-nearest sum negates the sum.
    const bool plus = pos[j] >= neg[j];
    const double sum = plus ? pos[j] : -neg[j];
    const double count = plus ? pos_count[j] : neg_count[j];
    out[j] = static_cast<float>(sum / std::max(count, 1.0) * scale);
  }
}

}  // namespace

std::vector<float> dare(std::span<const float> delta, double p, std::uint64_t seed) {
  if (!(p > 0.0 && p < 1.0)) {
    throw StoreError::integrity("dare: p must be in (0,1), got " + plain_decimal_text(p));
  }
  std::vector<float> out(delta.size());
  const double scale = 1.0 / (1.0 - p);
  // Starting one gamma further than SplitMix64's first output skips that output.
  std::uint64_t state = seed + 2 * kGoldenGamma;
  for (std::size_t i = 0; i < delta.size(); ++i) {
    const double u = splitmix_uniform(state);
    state += kGoldenGamma;
    out[i] = static_cast<float>(keep_or_zero(static_cast<double>(delta[i]) * scale, !(p > u)));
  }
  return out;
}

std::vector<float> ties_merge(std::span<const std::span<const float>> deltas, double keep_top,
                              float lambda) {
  if (deltas.empty()) throw StoreError::integrity("ties_merge: no deltas");
  const std::size_t n = deltas[0].size();
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (deltas[i].size() != n) {
      throw StoreError::integrity("ties_merge: delta " + std::to_string(i) + " has len " +
                                  std::to_string(deltas[i].size()) + ", expected " +
                                  std::to_string(n));
    }
  }
  if (!(keep_top >= 0.0 && keep_top <= 1.0)) {
    throw StoreError::integrity("ties_merge: keep_top must be in [0,1], got " +
                                plain_decimal_text(keep_top));
  }

  std::vector<std::vector<float>> trimmed;
  trimmed.reserve(deltas.size());
  for (const auto& delta : deltas) trimmed.push_back(trim(delta, keep_top));

  std::vector<float> out(n);
  for (std::size_t base = 0; base < n; base += kElectionBlock) {
    elect_block(trimmed, base, std::min(kElectionBlock, n - base), lambda, out.data() + base);
  }
  return out;
}

}  // namespace qn
