/*
 * Looks up an object member by key; the map's transparent std::less<> accepts a string_view
 * directly.
 */
#include "core/json/value.h"

namespace qn::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace qn::json
