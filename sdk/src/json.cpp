#include <oru_sdk/json.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace zelko {
namespace oru_sdk {
namespace json {

namespace {

constexpr int kMaxJsonDepth = 512;

// Takes the parsed document apart as it goes: its strings are moved, not copied. Its
// objects are ordered maps with the same key order as VariantMap, so every member goes
// in at the end.
VariantBase from_nlohmann(nlohmann::json&& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return VariantBase();
    case nlohmann::json::value_t::boolean: return VariantBase(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return VariantBase(j.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return VariantBase(j.get<int64_t>());
    case nlohmann::json::value_t::number_float: return VariantBase(j.get<double>());
    case nlohmann::json::value_t::string: return VariantBase(std::move(j.get_ref<std::string&>()));
    case nlohmann::json::value_t::object: {
      VariantMap map;
      for (auto& [key, value] : j.get_ref<nlohmann::json::object_t&>()) {
        map.emplace_hint(map.end(), key, from_nlohmann(std::move(value)));
      }
      return VariantBase(std::move(map));
    }
    case nlohmann::json::value_t::array: {
      VariantArray array;
      array.reserve(j.size());
      for (auto& e : j.get_ref<nlohmann::json::array_t&>()) array.push_back(from_nlohmann(std::move(e)));
      return VariantBase(std::move(array));
    }
    default: break;  // binary and discarded values do not come out of the text reader
  }
  return VariantBase();
}

nlohmann::json to_nlohmann(const VariantBase& v) {
  switch (v.get_type()) {
    case VariantType::Null: return nullptr;
    case VariantType::Bool: return v.get_bool();
    case VariantType::Int: return v.get_int();
    case VariantType::UInt: return v.get_uint();
    case VariantType::Double: return v.get_double();
    case VariantType::String: return v.get_string();
    case VariantType::Map: {
      nlohmann::json j = nlohmann::json::object();
      for (const auto& [key, value] : v.get_map()) j[key] = to_nlohmann(value);
      return j;
    }
    case VariantType::Array: {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& value : v.get_array()) j.push_back(to_nlohmann(value));
      return j;
    }
  }
  return nullptr;
}

// Refuses text nested deeper than kMaxJsonDepth before it is parsed. One pass over the
// characters, skipping string contents; malformed text is left to the reader.
void check_depth(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        throw std::runtime_error("JSON text nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

VariantBase from_json_string(const std::string& text) {
  // Throws nlohmann::json::parse_error (a std::exception) with the reader's message.
  // Non-finite numbers cannot occur: JSON text has no literal for them, and overflowing
  // literals are refused by the reader.
  // Nesting is bounded: the conversion below recurses once per level, and outside text
  // must not be able to exhaust the stack. The bound is checked by a scan of its own, so
  // the reader runs without a per-value callback (which costs it several times its time
  // on a large store).
  check_depth(text);
  return from_nlohmann(nlohmann::json::parse(text));
}

std::string to_json_string(const VariantBase& value, bool pretty) {
  // Invalid UTF-8 in strings is replaced instead of throwing, so any Variant prints.
  return to_nlohmann(value).dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace json
}  // namespace oru_sdk
}  // namespace zelko
