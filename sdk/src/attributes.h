#pragma once
// Configuration attributes kept in the order they were first set.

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

}  // namespace oru_sdk
}  // namespace zelko
