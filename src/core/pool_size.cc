/*
 * Decides the thread-pool size: the CPUs in this process's affinity mask, or a QN_NUM_THREADS
 * override, capped per CPU.
 */
#include "core/pool_size.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qn {

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be narrower than the machine; hardware_concurrency, then 1, are
  // fallbacks when it cannot be read.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

size_t configured_pool_size() {
  size_t cpus = usable_cpus();
  if (const char* env = std::getenv("QN_NUM_THREADS")) {
    const char* end = env + std::strlen(env);
    size_t n = 0;
    auto [stop, ec] = std::from_chars(env, end, n);
    // The whole text must parse: with 2 CPUs, "20" gives 8, while "0", " 8", "-3" or "" give 2; an
    // overflowing number gives the cap.
    if (stop == end && n > 0 && ec == std::errc()) return std::min(n, kMostThreadsPerCpu * cpus);
    if (stop == end && ec == std::errc::result_out_of_range) return kMostThreadsPerCpu * cpus;
  }
  return cpus;
}

}  // namespace qn
