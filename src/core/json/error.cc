/*
 * Keeps what() in step with the position: it is the message alone while line is 0, otherwise the
 * message plus line and column, rebuilt by each set_position.
 */
#include "core/json/error.h"

namespace qn::json {

Error::Error(std::string message, uint64_t line, uint64_t column)
    : message_(std::move(message)), line_(line), column_(column) {
  set_position(line, column);
}

void Error::set_position(uint64_t line, uint64_t column) {
  line_ = line;
  column_ = column;
  text_ = message_;
  if (line_ != 0) {
    text_ += " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  }
}

}  // namespace qn::json
