#pragma once
// The kept configuration map of a connection, device, folder or point: the "$"
// attributes last written to its node, which export writes out again.
//
// One thread may replace the map while others read it (export, clone, a node writer
// on another object's chain). The map is therefore held by shared_ptr behind a small
// mutex: a replacement swaps the pointer, and the old map is freed only once the last
// snapshot that a reader took of it is gone.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <oru_sdk/variant.h>

class KeptConfigMap {
 public:
  using Map = std::map<std::string, zelko::oru_sdk::VariantBase>;

  KeptConfigMap() = default;
  KeptConfigMap(const KeptConfigMap&) = delete;
  KeptConfigMap& operator=(const KeptConfigMap&) = delete;

  // Installs `map` (may be null) and takes ownership of it; the previous map is freed
  // once no snapshot holds it. Installing the map that is already installed changes
  // nothing.
  void Replace(Map* map);

  // The current map, shared with the caller: it stays valid (and unchanged) for as long
  // as the caller holds it, whatever replaces it meanwhile. Null when there is none.
  std::shared_ptr<const Map> Snapshot() const;

  // The current map without a hold on it: valid only until the next Replace. Prefer
  // Snapshot wherever another thread may replace the map.
  Map* Get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Map> map_;
};
