#include <oru_sdk/json.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Reads JSON text straight into a Variant, without the parsed document in between: the
// store, the one large text, is read in about half the time and at half the peak. It
// takes what the full reader takes and gives the same Variant; any fault, and anything
// it does not read itself (a byte-order mark), is left to the full reader, which then
// reports it in its own words.
class DirectReader {
 public:
  explicit DirectReader(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(VariantBase& out) {
    skip_space();
    if (!value(out)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(VariantBase& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = VariantBase(std::move(text));
        return true;
      }
      case 't': return literal("true", VariantBase(true), out);
      case 'f': return literal("false", VariantBase(false), out);
      case 'n': return literal("null", VariantBase(), out);
      default: return number(out);
    }
  }

  bool literal(const char* word, VariantBase value, VariantBase& out) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    out = std::move(value);
    return true;
  }

  // The items of an object or array after its opening character, each read by `item`,
  // up to `close`.
  template <typename Item>
  bool items(char close, Item item) {
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!item()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  bool object(VariantBase& out) {
    VariantMap map;
    const bool ok = items('}', [&] {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      VariantBase v;
      if (!value(v)) return false;
      // Keys mostly come in order; a repeated key keeps its last value, as in the full reader.
      map.emplace_hint(map.end(), std::move(key), VariantBase())->second = std::move(v);
      return true;
    });
    if (ok) out = VariantBase(std::move(map));
    return ok;
  }

  bool array(VariantBase& out) {
    VariantArray list;
    const bool ok = items(']', [&] {
      list.emplace_back();
      return value(list.back());
    });
    if (ok) out = VariantBase(std::move(list));
    return ok;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\\u".
  bool code_unit(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (its first byte at p_).
  bool utf8_sequence(std::string& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char b0 = byte(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    if (byte(1) < lo || byte(1) > hi) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
    }
    out.append(p_, n);
    p_ += n;
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
        continue;
      }
      // A backslash.
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!code_unit(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // An integer that fits is unsigned (not negative) or signed; any other number is a
  // double, as the full reader keeps them.
  bool number(VariantBase& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integer) {
      uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d != p_ && fits; ++d) {
        const uint64_t v = static_cast<uint64_t>(*d - '0');
        if (magnitude > (UINT64_MAX - v) / 10) fits = false;
        magnitude = magnitude * 10 + v;
      }
      if (fits && !negative) {
        out = VariantBase(static_cast<unsigned long long>(magnitude));
        return true;
      }
      if (fits && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        out = VariantBase(magnitude == static_cast<uint64_t>(INT64_MAX) + 1
                              ? static_cast<long long>(INT64_MIN)
                              : -static_cast<long long>(magnitude));
        return true;
      }
    }
    const std::string token(start, p_);
    char* parsed_end = nullptr;
    const double d = std::strtod(token.c_str(), &parsed_end);
    if (parsed_end != token.c_str() + token.size() || !std::isfinite(d)) return false;
    out = VariantBase(d);
    return true;
  }

  const char* p_;
  const char* end_;
};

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
  VariantBase value;
  if (DirectReader(text).read(value)) return value;
  return from_nlohmann(nlohmann::json::parse(text));
}

std::string to_json_string(const VariantBase& value, bool pretty) {
  // Invalid UTF-8 in strings is replaced instead of throwing, so any Variant prints.
  return to_nlohmann(value).dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace json
}  // namespace oru_sdk
}  // namespace zelko
