// How many descriptors one part of the capture may keep open at once.
#pragma once

#include <cstddef>

namespace qn {

// At most `most`, and at most 1/`share` of the process's limit on open files: the workers, the
// blob files being written and the caller need the rest. 0 when the limit cannot be read.
size_t descriptor_share(size_t most, size_t share);

// True for the errors of a process or system that has run out of descriptors or memory: they
// say nothing about the file asked for, so what could not be opened must not be passed over as
// if it were unreadable.
bool out_of_descriptors(int err);

}  // namespace qn
