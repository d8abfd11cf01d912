/*
 * Caches getpid() in an atomic on first call; a pthread_atfork child handler stores the child's
 * own id after each fork.
 */
#include "core/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qn {
namespace {

std::atomic<pid_t> cached{0};

void refresh_in_child() { cached.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t process_id() {
  static const bool registered = [] {
    cached.store(::getpid(), std::memory_order_relaxed);
    ::pthread_atfork(nullptr, nullptr, refresh_in_child);
    return true;
  }();
  (void)registered;
  return cached.load(std::memory_order_relaxed);
}

}  // namespace qn
