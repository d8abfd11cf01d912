// How many threads the process may keep busy at once.
#pragma once

#include <cstddef>

namespace qn {

// QN_NUM_THREADS when it is a positive decimal integer, otherwise the number of CPUs this
// process may run on (at least 1). The capture's workers and the compression workers of a
// large blob together stay within it.
size_t configured_pool_size();

}  // namespace qn
