// Input the core refuses that is the caller's rather than a stored document's (a scrub pattern,
// an environment variable). The Python boundary raises it as ValueError with message(), which
// may hold any bytes, NUL included.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qn {

class InputError : public std::invalid_argument {
 public:
  explicit InputError(std::string message)
      : std::invalid_argument(message), message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace qn
