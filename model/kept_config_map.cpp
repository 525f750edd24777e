#include "model/kept_config_map.h"

#include <utility>

void KeptConfigMap::Replace(Map* map) {
  std::shared_ptr<Map> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (map != nullptr && map == map_.get()) return;
    previous = std::move(map_);
    map_.reset(map);
  }
  // `previous` is released here, outside the lock: freed now unless a snapshot holds it.
}

std::shared_ptr<const KeptConfigMap::Map> KeptConfigMap::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_;
}

KeptConfigMap::Map* KeptConfigMap::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.get();
}
