// The image's environment document and the patterns that decide which variables it redacts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "world/scrub_pattern.h"

namespace qn {

using ScrubPatterns = std::vector<ScrubPattern>;

// The built-in secret-name pattern (when `use_default`) followed by the caller's patterns.
// Throws InputError "scrub_env regex <pattern>: <engine error>" for the first bad
// pattern.
ScrubPatterns compile_scrub_patterns(bool use_default, const std::vector<std::string>* extra);

// True when any pattern finds a match anywhere in `name` (or cannot decide within its budget).
bool is_secret_name(ScrubPatterns& patterns, std::string_view name);

// {"cwd":...,"kind":"env.v1","vars":{...}} with the variables in name-byte order.
std::string env_document(std::string_view cwd, const std::map<std::string, std::string>& vars);

}  // namespace qn
