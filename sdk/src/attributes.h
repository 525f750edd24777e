#pragma once
// Configuration attributes kept in the order they were first set, and the interned texts
// the tree keeps once for all its nodes (attribute keys, profiles, units).

#include <string>
#include <utility>
#include <vector>

#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {

using AttributeList = std::vector<std::pair<std::string, VariantBase>>;

// Replaces the value of `key` where it stands, or appends it.
inline void set_attribute(AttributeList& list, const std::string& key, VariantBase value) {
  for (auto& entry : list) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  list.emplace_back(key, std::move(value));
}

// The one copy of `text`, valid until the process ends. For texts from a small set (keys,
// profiles and units come from the link's code and its own store images); never for
// per-node texts such as names.
const std::string* intern_text(const std::string& text);
// The interned empty text.
const std::string* empty_text();
// The copy of `text` if it was ever interned, else null.
const std::string* find_interned_text(const std::string& text);

// The attributes of a node in the tree: keys interned, so equal keys are equal pointers.
using NodeAttributes = std::vector<std::pair<const std::string*, VariantBase>>;

inline void set_attribute(NodeAttributes& list, const std::string* key, VariantBase value) {
  for (auto& entry : list) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  list.emplace_back(key, std::move(value));
}

// Sets every attribute of `config` in order, growing the list once.
inline void set_attributes(NodeAttributes& list, const AttributeList& config) {
  if (config.empty()) return;
  list.reserve(list.size() + config.size());
  for (const auto& [key, value] : config) set_attribute(list, intern_text(key), value);
  if (list.capacity() > list.size() + list.size() / 4 + 1) list.shrink_to_fit();
}

}  // namespace oru_sdk
}  // namespace zelko
