// The id of the running process, without a system call each time it is needed.
#pragma once

#include <sys/types.h>

namespace qn {

// Read once and refreshed in a child made by fork(), so names that must differ between
// processes (temporary files) stay distinct. Thread safety: any thread, any time.
pid_t process_id();

}  // namespace qn
