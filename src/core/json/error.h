// The one error of the JSON reader: a message and the position where reading stopped.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qn::json {

class Error : public std::exception {
 public:
  // `line` counts from 1 and `column` counts the bytes of that line up to and including the byte
  // where the reader stopped. Line 0 means "not yet positioned": the enclosing record, sequence
  // or map gives such an error its position once it has read its own end, and a document read
  // never lets one escape unpositioned.
  Error(std::string message, uint64_t line, uint64_t column);

  // An error raised by a caller's own check inside a read (positioned by the enclosing reader).
  static Error custom(std::string message) { return Error(std::move(message), 0, 0); }

  const std::string& message() const noexcept { return message_; }
  uint64_t line() const noexcept { return line_; }
  uint64_t column() const noexcept { return column_; }
  bool positioned() const noexcept { return line_ != 0; }
  void set_position(uint64_t line, uint64_t column);

  // The message followed by " at line L column C" (the message alone while unpositioned).
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  uint64_t line_;
  uint64_t column_;
  std::string text_;
};

}  // namespace qn::json
