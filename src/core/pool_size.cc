#include "core/pool_size.h"

#include <sched.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qn {

size_t configured_pool_size() {
  if (const char* env = std::getenv("QN_NUM_THREADS")) {
    const char* end = env + std::strlen(env);
    size_t n = 0;
    auto [stop, ec] = std::from_chars(env, end, n);
    if (ec == std::errc() && stop == end && n > 0) return n;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace qn
