// Which devices hold files whose size is not their length.
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

#include "core/blob_streams.h"

namespace qn {

// The kernel's pseudo filesystems (procfs, sysfs and their kin) make a file's content as it is
// read, and fstat shows a size of 0 or of one page for it whatever that holds: such a file is
// read to its end. Each device is asked once, through the first file found on it; a device that
// cannot be asked counts as holding ordinary files.
// Thread safety: one thread at a time.
class DeviceKinds {
 public:
  // Whether the sizes of files on `dev`, where the file open as `fd` lies, are their lengths.
  SizeIsLength size_is_length(int fd, dev_t dev);

 private:
  std::vector<std::pair<dev_t, SizeIsLength>> known_;
};

}  // namespace qn
