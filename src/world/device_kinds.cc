#include "world/device_kinds.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>

namespace qn {
namespace {

// Filesystems whose files are made as they are read, by their magic numbers.
constexpr unsigned long kConfigfsMagic = 0x62656570;  // not in linux/magic.h
constexpr unsigned long kFusectlMagic = 0x65735543;   // the FUSE control filesystem, not FUSE
constexpr std::array<unsigned long, 12> kPseudo = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, kConfigfsMagic,
    SELINUX_MAGIC,    SMACK_MAGIC,        BINFMTFS_MAGIC,      kFusectlMagic,
};

}  // namespace

SizeIsLength DeviceKinds::size_is_length(int fd, dev_t dev) {
  for (const auto& [known, kind] : known_) {
    if (known == dev) return kind;
  }
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return SizeIsLength::yes;
  bool pseudo = std::find(kPseudo.begin(), kPseudo.end(), static_cast<unsigned long>(fs.f_type)) !=
                kPseudo.end();
  SizeIsLength kind = pseudo ? SizeIsLength::no : SizeIsLength::yes;
  known_.emplace_back(dev, kind);
  return kind;
}

}  // namespace qn
