#pragma once
// VariantBase: the value type of the link SDK (called Variant in the link's code).
// null, bool, signed and unsigned 64-bit integers, double, string, map (byte-order
// keys) and array. Typed accessors throw oru_sdk::exception (code 9013) on a mismatch.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <oru_sdk/error.h>

namespace zelko {
namespace oru_sdk {

enum class VariantType : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Double = 4,
  String = 5,
  Map = 6,
  Array = 7,
};

class VariantBase;
using Variant = VariantBase;
using VariantMap = std::map<std::string, VariantBase>;
using VariantArray = std::vector<VariantBase>;

class VariantBase {
 public:
  VariantBase() noexcept;
  VariantBase(std::nullptr_t) noexcept;
  VariantBase(bool v) noexcept;
  VariantBase(int v) noexcept;
  VariantBase(long v) noexcept;
  VariantBase(long long v) noexcept;
  VariantBase(unsigned v) noexcept;
  VariantBase(unsigned long v) noexcept;
  VariantBase(unsigned long long v) noexcept;
  // Throws exception(9013, "not a valid double") for NaN and infinities.
  VariantBase(double v);
  VariantBase(const char* v);
  VariantBase(std::string v);
  VariantBase(VariantMap v);
  VariantBase(VariantArray v);

  VariantBase(const VariantBase& other);
  VariantBase(VariantBase&& other) noexcept;
  VariantBase& operator=(const VariantBase& other);
  VariantBase& operator=(VariantBase&& other) noexcept;
  ~VariantBase();

  VariantType get_type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == VariantType::Null; }
  bool is_bool() const noexcept { return type_ == VariantType::Bool; }
  bool is_int() const noexcept { return type_ == VariantType::Int; }
  bool is_uint() const noexcept { return type_ == VariantType::UInt; }
  bool is_double() const noexcept { return type_ == VariantType::Double; }
  bool is_string() const noexcept { return type_ == VariantType::String; }
  bool is_map() const noexcept { return type_ == VariantType::Map; }
  bool is_array() const noexcept { return type_ == VariantType::Array; }

  bool get_bool() const;                 // "not a bool"
  int64_t get_int() const;               // Int or UInt (bit pattern kept); "not an int"
  uint64_t get_uint() const;             // Int or UInt (bit pattern kept); "not an uint"
  double get_double() const;             // Double only; "not a double"
  const std::string& get_string() const; // "not a string"
  const VariantMap& get_map() const;     // "not a map"
  VariantMap& get_map();
  const VariantArray& get_array() const; // "not an array"
  VariantArray& get_array();

  // Map member: "not a map", or "key '" + key + "' not found".
  const VariantBase& at(const std::string& key) const;
  // False when this is not a map or has no such key.
  bool has(const std::string& key) const;

  bool operator==(const VariantBase& other) const;
  bool operator!=(const VariantBase& other) const { return !(*this == other); }

  // Compact JSON text of the value.
  std::string to_string() const;

 private:
  void destroy() noexcept;
  void copy_from(const VariantBase& other);
  void move_from(VariantBase&& other) noexcept;

  // A text is never changed once made: copies of a value share it, counted.
  struct SharedText;

  VariantType type_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    SharedText* s_;
    VariantMap* m_;
    VariantArray* a_;
  };
};

// Prints the JSON text of the value.
std::ostream& operator<<(std::ostream& os, const VariantBase& v);

// Name of a tag: "null", "bool", "int", "uint", "double", "string", "map", "array".
const char* to_string(VariantType type);

}  // namespace oru_sdk
}  // namespace zelko
