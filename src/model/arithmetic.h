// The two arithmetic primitives of the model-delta merge: DARE (random drop and rescale) and TIES
// (trim, sign election, disjoint mean). Both are pure and bit-reproducible on every machine, since
// their results end up in stored documents whose digest depends on every bit.
//
// Thread safety: both functions touch no shared state and may run concurrently on any threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qn {

// Drops each element of `delta` with probability `p` (to +0.0) and scales the survivors by
// 1/(1-p). The draws are the SplitMix64 stream seeded with `seed`, its first output skipped, one
// draw per element. Throws StoreError (integrity) unless 0 < p < 1; that check comes first, also
// for an empty delta.
std::vector<float> dare(std::span<const float> delta, double p, std::uint64_t seed);

// Merges equally long deltas into one: each delta loses its magnitudes below the order statistic
// at floor(keep_top * n), every coordinate elects the sign with the larger mass (ties to +), and
// the result is the mean of the agreeing values times `lambda`. Throws StoreError (integrity) for
// an empty list, a delta whose length differs from the first one's, or keep_top outside [0,1].
std::vector<float> ties_merge(std::span<const std::span<const float>> deltas, double keep_top,
                              float lambda);

}  // namespace qn
