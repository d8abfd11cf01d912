/*
 * Parses a tree entry's octal mode text into permission bits, giving 0644 for any other text.
 */
#include <cstdint>
#include <string_view>

#include "world/restore.h"

namespace qn {

uint32_t parse_mode_text(std::string_view text) {
  constexpr uint32_t kFallback = 0644;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kFallback;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return kFallback;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return kFallback;
  }
  // Example: "+104755" gives 0104755, masked to 04755.
  return static_cast<uint32_t>(value) & 07777;
}

}  // namespace qn
