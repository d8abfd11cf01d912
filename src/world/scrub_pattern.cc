#include "world/scrub_pattern.h"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

namespace qn {
namespace {

// ICU counts a search's work in ticks of about ten thousand steps. Fifty ticks (some
// milliseconds) are far more than any sensible pattern needs on a variable name, and keep a
// pattern that backtracks catastrophically from stalling the snapshot. The count is of steps,
// not of clock time, so the outcome does not depend on the machine.
constexpr int32_t kTimeLimit = 50;
// Bytes of backtracking state one search may hold (ICU's default is 8 MiB).
constexpr int32_t kStackLimit = 1 << 20;

// Called by the engine at each tick of a search; stopping the search leaves its name undecided.
UBool U_CALLCONV take_tick(const void* context, int32_t /*ticks*/) {
  auto& left = *static_cast<int64_t*>(const_cast<void*>(context));
  return static_cast<UBool>(--left > 0);
}

void throw_if_out_of_memory(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
}

// ICU measures texts in 32-bit lengths.
icu::UnicodeString to_unicode(std::string_view utf8) {
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) {
    throw std::length_error("text too long for the regular-expression engine");
  }
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string engine_error(UErrorCode status, const UParseError& where) {
  std::string text = u_errorName(status);
  if (where.line >= 1 && where.offset >= 0) {
    text += " at line " + std::to_string(where.line) + ", offset " + std::to_string(where.offset);
  }
  return text;
}

}  // namespace

ScrubPattern::ScrubPattern(std::unique_ptr<icu::RegexPattern> pattern,
                           std::unique_ptr<icu::RegexMatcher> matcher)
    : pattern_(std::move(pattern)), matcher_(std::move(matcher)) {}

std::variant<ScrubPattern, std::string> ScrubPattern::compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      to_unicode(pattern), UREGEX_ERROR_ON_UNKNOWN_ESCAPES, where, status));
  throw_if_out_of_memory(status);
  if (U_FAILURE(status)) return engine_error(status, where);
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
  if (U_SUCCESS(status)) {
    matcher->setTimeLimit(kTimeLimit, status);
    matcher->setStackLimit(kStackLimit, status);
  }
  throw_if_out_of_memory(status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("regex matcher: ") + u_errorName(status));
  }
  return ScrubPattern(std::move(compiled), std::move(matcher));
}

bool ScrubPattern::found_in(std::string_view name, ScrubBudget& budget) {
  if (budget.spent()) return true;
  text_ = to_unicode(name);
  matcher_->reset(text_);
  UErrorCode status = U_ZERO_ERROR;
  matcher_->setMatchCallback(&take_tick, &budget.left_, status);
  bool found = U_SUCCESS(status) && matcher_->find(status);
  // The budget lives only as long as one snapshot's scrubbing; the matcher outlives no search
  // with a pointer to it.
  UErrorCode cleared = U_ZERO_ERROR;
  matcher_->setMatchCallback(nullptr, nullptr, cleared);
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW ||
      status == U_REGEX_STOPPED_BY_CALLER) {
    return true;
  }
  throw_if_out_of_memory(status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("regex search: ") + u_errorName(status));
  }
  return found;
}

}  // namespace qn
