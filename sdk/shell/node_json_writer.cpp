#include "sdk/shell/node_json_writer.h"

#include <charconv>
#include <memory>
#include <unordered_map>

#include <oru_sdk/logger.h>

namespace zelko {
namespace oru_sdk {
namespace shell {
namespace {

// The JSON text of leaf values, appended to `out` as the SDK's Variant writer writes
// them. Plain text, integers, booleans and null are written here (most of a tree);
// doubles, containers and text that needs escapes or may hold UTF-8 are left to the
// Variant writer, so every byte stays as it writes it.
void put_text(std::string& out, const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      out += json::to_json_string(VariantBase(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Number>
void put_number(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void put_value(std::string& out, const VariantBase& value) {
  switch (value.get_type()) {
    case VariantType::Null: out += "null"; return;
    case VariantType::Bool: out += value.get_bool() ? "true" : "false"; return;
    case VariantType::Int: put_number(out, value.get_int()); return;
    case VariantType::UInt: put_number(out, value.get_uint()); return;
    case VariantType::String: put_text(out, value.get_string()); return;
    default: out += json::to_json_string(value); return;
  }
}

void put_time(std::string& out, const Timestamp& ts) {
  if (ts == Timestamp{}) {
    out += "null";
  } else {
    put_text(out, format_utc(ts));
  }
}

// The text of a parameter around its default: the same for every parameter of one shape.
void put_parameter_head(std::string& out, const ActionParameter& p) {
  out += "{\"name\":";
  put_text(out, p.get_name());
  out += ",\"type\":";
  put_text(out, to_string(p.get_type()));
  out += ",\"default\":";
}

void put_parameter_tail(std::string& out, const ActionParameter& p) {
  if (!p.get_enum_values().empty()) {
    out += ",\"choices\":[";
    const std::string& all = p.get_enum_values();
    std::size_t start = 0;
    for (;;) {
      const auto comma = all.find(',', start);
      put_text(out, all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      out += ',';
      start = comma + 1;
    }
    out += ']';
  }
  if (p.get_editor_kind() == EditorKind::MinMax) {
    out += ",\"editor\":\"min_max\",\"min\":";
    put_value(out, p.get_min_max().min);
    out += ",\"max\":";
    put_value(out, p.get_min_max().max);
  } else if (p.get_editor_kind() == EditorKind::TextArea) {
    out += ",\"editor\":\"text_area\"";
  }
  out += '}';
}

// The texts of the parameter shapes met in one read of many nodes: most actions of a
// tree offer the same parameters (with their own defaults), written once here.
class ShapeTexts {
 public:
  void put(std::string& out, const ActionParameter& p) {
    auto it = texts_.find(p.get_shape().get());
    if (it == texts_.end()) {
      if (texts_.size() >= kMaxShapes) return put_uncached(out, p);
      Texts t;
      t.shape = p.get_shape();  // held: the address stays this shape's while cached
      put_parameter_head(t.head, p);
      put_parameter_tail(t.tail, p);
      it = texts_.emplace(t.shape.get(), std::move(t)).first;
    }
    out += it->second.head;
    put_value(out, p.get_default_value());
    out += it->second.tail;
  }

  static void put_uncached(std::string& out, const ActionParameter& p) {
    put_parameter_head(out, p);
    put_value(out, p.get_default_value());
    put_parameter_tail(out, p);
  }

 private:
  static constexpr std::size_t kMaxShapes = 4096;
  struct Texts {
    std::shared_ptr<const ActionParameter::Shape> shape;
    std::string head;
    std::string tail;
  };
  std::unordered_map<const ActionParameter::Shape*, Texts> texts_;
};

void put_action(std::string& out, const Action& action, ShapeTexts* shapes) {
  out += "{\"permission\":";
  put_number(out, static_cast<int>(action.get_permission_level()));
  out += ",\"params\":[";
  bool first = true;
  for (const auto& p : action.get_params()) {
    if (!first) out += ',';
    first = false;
    if (shapes) {
      shapes->put(out, p);
    } else {
      ShapeTexts::put_uncached(out, p);
    }
  }
  out += "],\"columns\":[";
  first = true;
  for (const auto& c : action.get_columns()) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    put_text(out, c.get_name());
    out += ",\"type\":";
    put_text(out, to_string(c.get_type()));
    out += '}';
  }
  out += "]}";
}

// One node's object without its closing brace: the tree answer adds its "nodes".
void put_node(std::string& out, const NodeInfo& info, ShapeTexts* shapes = nullptr) {
  out += "{\"path\":";
  put_text(out, info.path.to_string());
  out += ",\"name\":";
  put_text(out, info.path.is_root() ? std::string() : info.path.get_name());
  out += ",\"profile\":";
  put_text(out, info.profile);
  out += ",\"display_name\":";
  put_text(out, info.display_name);
  out += ",\"type\":";
  put_text(out, to_string(info.value_type));
  out += ",\"value\":";
  put_value(out, info.value);
  out += ",\"ts\":";
  put_time(out, info.ts);
  out += ",\"serializable\":";
  put_number(out, static_cast<int>(info.serializable));
  out += info.hidden ? ",\"hidden\":true,\"attributes\":{" : ",\"hidden\":false,\"attributes\":{";
  bool first = true;
  for (const auto& key : info.attribute_order) {
    const auto it = info.attributes.find(key);
    if (it == info.attributes.end()) continue;
    if (!first) out += ',';
    first = false;
    put_text(out, key);
    out += ':';
    put_value(out, it->second);
  }
  out += "},\"children\":[";
  for (std::size_t i = 0; i < info.children.size(); ++i) {
    if (i) out += ',';
    put_text(out, info.children[i]);
  }
  out += ']';
  if (info.action) {
    out += ",\"action\":";
    put_action(out, *info.action, shapes);
  }
}

}  // namespace

std::string node_text(const NodeInfo& info) {
  std::string text;
  put_node(text, info);
  text += '}';
  return text;
}

bool write_tree(const Link& link, const NodePath& path, std::size_t piece,
                const std::function<bool(const std::string&)>& put) {
  // Each node's object stays open for its subtree ("nodes"), which follows it in the
  // read; it closes once the read comes back to its depth or ends.
  std::string out;
  out.reserve(piece + piece / 4);
  std::size_t open = 0;
  bool taking = true;  // `put` still takes pieces
  ShapeTexts shapes;
  const bool found = link.read_subtree(path, [&](const NodeInfo& info, std::size_t depth) {
    if (!taking) return;
    for (; open > depth; --open) out += "]}";
    if (depth > 0 && out.back() != '[') out += ',';
    put_node(out, info, &shapes);
    out += ",\"nodes\":[";
    ++open;
    if (out.size() < piece) return;
    // The last byte stays: the next node looks at it to place its comma.
    const char last = out.back();
    out.pop_back();
    taking = put(out);
    out.assign(1, last);
  });
  if (!found) return false;
  for (; open > 0; --open) out += "]}";
  if (taking) put(out);
  return true;
}

std::optional<std::string> values_text(const Link& link, const NodePath& path) {
  std::string out = "{\"values\":[";
  const bool found = link.read_subtree(path, [&](const NodeInfo& info, std::size_t depth) {
    if (depth > 0) out += ',';
    out += "{\"path\":";
    put_text(out, info.path.to_string());
    out += ",\"value\":";
    put_value(out, info.value);
    out += ",\"ts\":";
    put_time(out, info.ts);
    out += '}';
  });
  if (!found) return std::nullopt;
  return out + "]}";
}

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
