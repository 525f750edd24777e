#pragma once
// What the action handlers of link/ share beside the answer of every handler
// (node/modbus_action_answer.h): the reading of mandatory parameters one after the other.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <oru_sdk/oru_sdk.h>

#include "engine/parameter_bounds.h"
#include "node/modbus_action_answer.h"

namespace modbus_action_internal {

// The handlers answer through the shared helpers.
using namespace modbus_action_answer;

// Reads mandatory parameters in order. Each reader gives true on success; on failure
// the analyser's text is in `err` and the caller answers with it, reading no further.
// A parameter map that is not a map throws the SDK's "not a map" error.
class ActionParams {
 public:
  ActionParams(const zelko::oru_sdk::Variant& params, std::string& err) : params_(params), err_(err) {}

  bool Text(const char* key, std::string& out);
  // Missing, not a text or blank: the empty text, and still true.
  void OptionalText(const char* key, std::string& out);
  bool Number(const char* key, double& out);
  bool Flag(const char* key, bool& out);

  // A number kept in an integer field of type T, truncated toward zero; refused with the
  // number's analysis text unless the truncated number lies within `bounds` (what the
  // field holds and the line carries out, engine/parameter_bounds.h).
  template <typename T>
  bool Field(const char* key, T& out, parameter_bounds::NumberBounds bounds) {
    int64_t value = 0;
    if (!Whole(key, value, bounds)) return false;
    out = static_cast<T>(value);
    return true;
  }
  // The number truncated toward zero, refused as above unless it lies within `bounds`.
  bool Whole(const char* key, int64_t& out, parameter_bounds::NumberBounds bounds);
  // Leaves the number analyser's failure text for `key` in `err` (replacing it).
  void Refuse(const char* key);
  // A text that must be one of `choices`; anything else is refused with its analysis text.
  bool Choice(const char* key, std::string& out, std::initializer_list<const char*> choices);

 private:
  const zelko::oru_sdk::Variant& params_;
  std::string& err_;
};

}  // namespace modbus_action_internal
