/*
 * Implements a tagged value: type_ says which payload member is valid, and reads, copies and
 * release follow it. Maps and arrays have a single owner and are copied deeply, while strings sit
 * in a reference-counted block that copies share. copy_from and move_from overwrite the payload
 * without releasing it, so a value that holds something must go through destroy first. Typed
 * getters throw a variant_type error when the tag does not fit.
 */
#include <oru_sdk/variant.h>

#include <atomic>
#include <cmath>
#include <ostream>

#include <oru_sdk/json.h>

namespace zelko {
namespace oru_sdk {

// The text is const because several values may point at one block. The count starts at 1 for the
// value that creates it.
struct VariantBase::SharedText {
  explicit SharedText(std::string t) : text(std::move(t)) {}
  std::atomic<uint32_t> holders{1};
  const std::string text;
};

namespace {
[[noreturn]] void type_error(const std::string& text) {
  throw exception(make_oru_error(errc::variant_type), text);
}
}  // namespace

VariantBase::VariantBase() noexcept : type_(VariantType::Null), u_(0) {}
VariantBase::VariantBase(std::nullptr_t) noexcept : VariantBase() {}
VariantBase::VariantBase(bool v) noexcept : type_(VariantType::Bool), b_(v) {}
VariantBase::VariantBase(int v) noexcept : type_(VariantType::Int), i_(v) {}
VariantBase::VariantBase(long v) noexcept : type_(VariantType::Int), i_(v) {}
VariantBase::VariantBase(long long v) noexcept : type_(VariantType::Int), i_(v) {}
VariantBase::VariantBase(unsigned v) noexcept : type_(VariantType::UInt), u_(v) {}
VariantBase::VariantBase(unsigned long v) noexcept : type_(VariantType::UInt), u_(v) {}
VariantBase::VariantBase(unsigned long long v) noexcept : type_(VariantType::UInt), u_(v) {}
// Starts as Null and becomes Double only after the check, which refuses NaN and infinities: JSON
// has no number form for them, and NaN would not equal itself in operator==.
VariantBase::VariantBase(double v) : type_(VariantType::Null), u_(0) {
  if (!std::isfinite(v)) type_error("not a valid double");
  type_ = VariantType::Double;
  d_ = v;
}
VariantBase::VariantBase(const char* v) : type_(VariantType::String), s_(new SharedText(v ? v : "")) {}
VariantBase::VariantBase(std::string v) : type_(VariantType::String), s_(new SharedText(std::move(v))) {}
VariantBase::VariantBase(VariantMap v) : type_(VariantType::Map), m_(new VariantMap(std::move(v))) {}
VariantBase::VariantBase(VariantArray v) : type_(VariantType::Array), a_(new VariantArray(std::move(v))) {}

VariantBase::VariantBase(const VariantBase& other) : type_(VariantType::Null), u_(0) { copy_from(other); }
VariantBase::VariantBase(VariantBase&& other) noexcept : type_(VariantType::Null), u_(0) {
  move_from(std::move(other));
}
VariantBase& VariantBase::operator=(const VariantBase& other) {
  if (this != &other) {
    VariantBase copy(other);  // copy first: `other` may live inside this value
    // Reached only once the copy succeeded, so a failed allocation leaves the old value in place.
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}
VariantBase& VariantBase::operator=(VariantBase&& other) noexcept {
  if (this != &other) {
    // When an array value is assigned from its own element, destroy deletes the array with that
    // element in it, but taken already owns the payload.
    VariantBase taken(std::move(other));  // `other` may live inside this value
    destroy();
    move_from(std::move(taken));
  }
  return *this;
}
VariantBase::~VariantBase() { destroy(); }

void VariantBase::destroy() noexcept {
  switch (type_) {
    case VariantType::String:
      // fetch_sub returns the count before the decrement, so 1 means the last holder: with two
      // holders the calls return 2, then 1, and the second deletes. Acquire-release ordering makes
      // other threads' earlier use of the block complete before the delete.
      if (s_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s_;
      break;
    case VariantType::Map: delete m_; break;
    case VariantType::Array: delete a_; break;
    default: break;
  }
  type_ = VariantType::Null;
  u_ = 0;
}

void VariantBase::copy_from(const VariantBase& other) {
  switch (other.type_) {
    case VariantType::Null: u_ = 0; break;
    case VariantType::Bool: b_ = other.b_; break;
    case VariantType::Int: i_ = other.i_; break;
    case VariantType::UInt: u_ = other.u_; break;
    case VariantType::Double: d_ = other.d_; break;
    case VariantType::String:
      s_ = other.s_;
      // Relaxed order is enough: other already holds a count, so the block cannot go away during
      // the increment.
      s_->holders.fetch_add(1, std::memory_order_relaxed);
      break;
    // The container's own copy copies each element in turn, so nested maps and arrays are
    // duplicated all the way down while nested strings stay shared.
    case VariantType::Map: m_ = new VariantMap(*other.m_); break;
    case VariantType::Array: a_ = new VariantArray(*other.a_); break;
  }
  // Set last, so that if an allocation above throws, the tag does not claim a container that was
  // never made.
  type_ = other.type_;
}

void VariantBase::move_from(VariantBase&& other) noexcept {
  switch (other.type_) {
    case VariantType::String: s_ = other.s_; break;
    case VariantType::Map: m_ = other.m_; break;
    case VariantType::Array: a_ = other.a_; break;
    case VariantType::Null: u_ = 0; break;
    case VariantType::Bool: b_ = other.b_; break;
    case VariantType::Int: i_ = other.i_; break;
    case VariantType::UInt: u_ = other.u_; break;
    case VariantType::Double: d_ = other.d_; break;
  }
  type_ = other.type_;
  // The source turns Null, leaving the pointer with one owner; a string's holder count passes over
  // unchanged.
  other.type_ = VariantType::Null;
  other.u_ = 0;
}

bool VariantBase::get_bool() const {
  if (type_ != VariantType::Bool) type_error("not a bool");
  return b_;
}
// Accepts both integer tags, so a caller need not know whether 5 was stored from an int or an
// unsigned. A Double is refused, not rounded.
int64_t VariantBase::get_int() const {
  if (type_ == VariantType::Int) return i_;
  if (type_ == VariantType::UInt) return static_cast<int64_t>(u_);
  type_error("not an int");
}
uint64_t VariantBase::get_uint() const {
  if (type_ == VariantType::UInt) return u_;
  if (type_ == VariantType::Int) return static_cast<uint64_t>(i_);
  type_error("not an uint");
}
double VariantBase::get_double() const {
  if (type_ != VariantType::Double) type_error("not a double");
  return d_;
}
const std::string& VariantBase::get_string() const {
  if (type_ != VariantType::String) type_error("not a string");
  return s_->text;
}
const VariantMap& VariantBase::get_map() const {
  if (type_ != VariantType::Map) type_error("not a map");
  return *m_;
}
VariantMap& VariantBase::get_map() {
  if (type_ != VariantType::Map) type_error("not a map");
  return *m_;
}
const VariantArray& VariantBase::get_array() const {
  if (type_ != VariantType::Array) type_error("not an array");
  return *a_;
}
VariantArray& VariantBase::get_array() {
  if (type_ != VariantType::Array) type_error("not an array");
  return *a_;
}

// Throws both for a value that is not a map and for an absent key, where has gives false. The
// reference points into the map and lasts only as long as that entry.
const VariantBase& VariantBase::at(const std::string& key) const {
  const VariantMap& map = get_map();
  auto it = map.find(key);
  if (it == map.end()) type_error("key '" + key + "' not found");
  return it->second;
}

bool VariantBase::has(const std::string& key) const {
  return type_ == VariantType::Map && m_->count(key) != 0;
}

bool VariantBase::operator==(const VariantBase& other) const {
  // Tags must match, so Int 5 and UInt 5 differ although get_int gives 5 for both.
  if (type_ != other.type_) return false;
  switch (type_) {
    case VariantType::Null: return true;
    case VariantType::Bool: return b_ == other.b_;
    case VariantType::Int: return i_ == other.i_;
    case VariantType::UInt: return u_ == other.u_;
    case VariantType::Double: return d_ == other.d_;
    case VariantType::String: return s_ == other.s_ || s_->text == other.s_->text;
    case VariantType::Map: return *m_ == *other.m_;
    case VariantType::Array: return *a_ == *other.a_;
  }
  return false;
}

std::string VariantBase::to_string() const { return json::to_json_string(*this); }

std::ostream& operator<<(std::ostream& os, const VariantBase& v) { return os << v.to_string(); }

const char* to_string(VariantType type) {
  switch (type) {
    case VariantType::Null: return "null";
    case VariantType::Bool: return "bool";
    case VariantType::Int: return "int";
    case VariantType::UInt: return "uint";
    case VariantType::Double: return "double";
    case VariantType::String: return "string";
    case VariantType::Map: return "map";
    case VariantType::Array: return "array";
  }
  return "unknown";
}

}  // namespace oru_sdk
}  // namespace zelko
