/*
 * Caps how many descriptors one part of the capture may hold, based on the soft open-file limit,
 * and recognises errors caused by exhaustion.
 */
#include "world/descriptor_share.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace qn {

size_t descriptor_share(size_t most, size_t share) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return most;
  // For example, with a soft limit of 1024 and a share of 16, at most 64 are allowed.
  return static_cast<size_t>(std::min<rlim_t>(most, limit.rlim_cur / share));
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace qn
