// The image's environment document and the patterns that decide which variables it redacts.
#pragma once

#include <cstdint>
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

// The budget of one snapshot's scrubbing: ten thousand ticks (10^8 backtracking steps, about a
// second of searching), far beyond what honest names and patterns take, since a search that
// ends within its first tick costs nothing.
constexpr int64_t kScrubBudgetTicks = 10000;

// True when any pattern finds a match anywhere in `name`, or when a search cannot decide within
// its own limit or within `budget`; once the budget is spent every name is taken as secret.
bool is_secret_name(ScrubPatterns& patterns, ScrubBudget& budget, std::string_view name);

// {"cwd":...,"kind":"env.v1","vars":{...}} with the variables in name-byte order.
std::string env_document(std::string_view cwd, const std::map<std::string, std::string>& vars);

}  // namespace qn
