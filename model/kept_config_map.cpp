#include "model/kept_config_map.h"

#include <unordered_set>
#include <utility>

namespace {

// The keys of every kept map, each held once: maps take their keys from a small set.
const std::string* KeptKey(const std::string& key) {
  static std::mutex mutex;
  static auto* keys = new std::unordered_set<std::string>();  // used until exit
  std::lock_guard<std::mutex> lock(mutex);
  return &*keys->insert(key).first;
}

}  // namespace

void KeptConfigMap::Replace(Map* map) {
  std::unique_ptr<Map> taken(map);
  std::vector<Entry> entries;
  if (taken) {
    entries.reserve(taken->size());
    for (auto& [key, value] : *taken) entries.push_back(Entry{KeptKey(key), std::move(value)});
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = taken != nullptr;
    entries_.swap(entries);
  }
  // The previous entries and map are freed here, outside the lock.
}

std::shared_ptr<const KeptConfigMap::Map> KeptConfigMap::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_) return nullptr;
  auto map = std::make_shared<Map>();
  for (const auto& entry : entries_) map->emplace_hint(map->end(), *entry.key, entry.value);
  return map;
}
