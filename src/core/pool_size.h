// How many threads the process may keep busy at once.
#pragma once

#include <cstddef>

namespace qn {

// A pool size beyond this many threads per CPU gains nothing and costs a stack and a start-up
// each: QN_NUM_THREADS is capped there.
inline constexpr size_t kMostThreadsPerCpu = 4;

// The number of CPUs this process may run on (at least 1).
size_t usable_cpus();

// QN_NUM_THREADS when it is a positive decimal integer, at most kMostThreadsPerCpu times
// usable_cpus(); otherwise usable_cpus(). The capture's workers and the compression workers of
// a large blob together stay within it; with 1, the library starts no thread at all.
size_t configured_pool_size();

}  // namespace qn
