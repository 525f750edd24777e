#pragma once
// The JSON texts of the access interface: objects built member by member, and the
// answers of the node, tree and values requests as read from a Link.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <oru_sdk/json.h>
#include <oru_sdk/link.h>

namespace zelko {
namespace oru_sdk {
namespace shell {

// Builds JSON object text member by member, keeping the order given; leaf values are
// written by the SDK's Variant writer.
class JsonObject {
 public:
  JsonObject& add(const std::string& key, const VariantBase& value) { return raw(key, json::to_json_string(value)); }
  JsonObject& raw(const std::string& key, const std::string& json_text) {
    if (!text_.empty()) text_ += ',';
    text_ += json::to_json_string(VariantBase(key));
    text_ += ':';
    text_ += json_text;
    return *this;
  }
  std::string str() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

// The node's object, as the node request answers it.
std::string node_text(const NodeInfo& info);

// The answer of the values request for the node at `path`, as the JSON text sent;
// nullopt when there is no node at `path`.
std::optional<std::string> values_text(const Link& link, const NodePath& path);
// Bytes of a tree answer written before they are sent.
constexpr std::size_t kTreePiece = std::size_t(256) << 10;
// The tree answer in pieces of about `piece` bytes, each handed to `put` as it is
// written (a large tree is never held whole); false when there is no node at `path`.
// Once `put` returns false, nothing more is handed to it.
bool write_tree(const Link& link, const NodePath& path, std::size_t piece,
                const std::function<bool(const std::string&)>& put);

}  // namespace shell
}  // namespace oru_sdk
}  // namespace zelko
