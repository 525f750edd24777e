#pragma once
// JSON text to and from Variant.

#include <string>

#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {
namespace json {

// An integer literal without sign, fraction or exponent becomes UInt, a negative integer
// Int, anything with a fraction or exponent Double. A parse error throws a
// std::exception-derived error whose what() is the reader's message.
VariantBase from_json_string(const std::string& text);

// JSON text of a Variant; pretty adds line breaks and an indent of two blanks.
std::string to_json_string(const VariantBase& value, bool pretty = false);

}  // namespace json
}  // namespace oru_sdk
}  // namespace zelko
