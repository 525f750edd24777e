#pragma once
// The kept configuration map of a connection, device, folder or point: the "$"
// attributes last written to its node, which export writes out again.
//
// One thread may replace the map while others read it (export, clone, a node writer
// on another object's chain). The map is therefore kept behind a small mutex, and a
// reader gets a map made for it: it stays whole whatever replaces the kept one meanwhile.
//
// Every point keeps one, so the map is kept compactly: its entries in key order as one
// array, each key held once for all maps. A reader's map is made from it when asked.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <oru_sdk/variant.h>

class KeptConfigMap {
 public:
  using Map = std::map<std::string, zelko::oru_sdk::VariantBase>;

  KeptConfigMap() = default;
  KeptConfigMap(const KeptConfigMap&) = delete;
  KeptConfigMap& operator=(const KeptConfigMap&) = delete;

  // Installs `map` (may be null) and takes ownership of it (its contents are kept,
  // the map itself is freed).
  void Replace(Map* map);

  // The current map for the caller: it stays valid (and unchanged) for as long as the
  // caller holds it, whatever replaces it meanwhile. Null when there is none.
  std::shared_ptr<const Map> Snapshot() const;

 private:
  struct Entry {
    const std::string* key;  // held once for all maps
    zelko::oru_sdk::VariantBase value;
  };
  mutable std::mutex mutex_;
  bool present_ = false;
  std::vector<Entry> entries_;  // in key order
};
