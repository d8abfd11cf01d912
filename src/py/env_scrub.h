// Environment scrubbing and the ledger's session secret: the snapshot's two input steps that
// have rules of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/scrub_pattern.h"

namespace qn::py {

using ScrubPatterns = std::vector<ScrubPattern>;

// The built-in secret-name pattern (when `use_default`) followed by the caller's patterns.
// Raises ValueError "scrub_env regex <pattern>: <engine error>" for the first bad pattern.
ScrubPatterns compile_scrub_patterns(bool use_default, const std::vector<std::string>* extra);

// True when any pattern finds a match anywhere in `name` (or cannot decide within its budget).
bool is_secret_name(ScrubPatterns& patterns, std::string_view name);

// {"cwd":...,"kind":"env.v1","vars":{...}} with the variables in name-byte order.
std::string env_document(std::string_view cwd, const std::map<std::string, std::string>& vars);

struct SessionSecret {
  std::string bytes;
  bool drawn = false;  // true when drawn at random because QN_SESSION_SECRET gave no key
};

// The HMAC key from QN_SESSION_SECRET (hex, surrounding white space ignored), or 32 random
// bytes when it is unset or not UTF-8. Raises ValueError for bad hex, RuntimeError when the
// random source fails.
SessionSecret load_session_secret();

}  // namespace qn::py
