// The generic JSON value: null, boolean, number, string, array or object. Objects keep their keys
// in ascending order of the key bytes, whatever order they were inserted in.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qn::json {

class Value;
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, a prefix first: exactly the canonical key order.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  // A number is an unsigned 64-bit integer, a negative signed 64-bit integer or a 64-bit float.
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  // Non-negative integers are stored as u64 whatever their C++ type, so equal numbers compare
  // equal; only negative ones take the i64 kind.
  template <std::integral T>
  // Storing an integer alternative cannot throw; clang-tidy 14 misses the variant's noexcept.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  requires(!std::same_as<T, bool>) Value(T n)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<int64_t>(n);
        return;
      }
    }
    v_ = static_cast<uint64_t>(n);
  }
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors for the kind at hand; the wrong kind throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member `key` of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Same kind and same content; 1 (u64) and 1.0 (f64) differ.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace qn::json
