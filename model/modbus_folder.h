#pragma once
// Folder: one level of grouping below a device. It holds neither points nor folders;
// everything below a device lives in that device's index, lists and folder map.

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <oru_sdk/variant.h>

#include "model/kept_config_map.h"

class Folder;
// Held by its device's folder map and by every FolderPtr handed out.
using FolderPtr = std::shared_ptr<Folder>;

// The folder map changes under the device's mutex.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Kept configuration map ("$" attributes last written to the node; see
  // model/kept_config_map.h). Set takes ownership of `map` (may be null) and frees the
  // previous map once no reader holds it; Get gives the map as a snapshot that stays
  // valid, and unchanged, for as long as it is held (null when there is none).
  void SetConfigMapPtr2Folder(KeptConfigMap::Map* map) { configMap_.Replace(map); }
  std::shared_ptr<const KeptConfigMap::Map> GetConfigMapPtrFromFolder() const { return configMap_.Snapshot(); }

  std::string GetSysChannelTypeFromFolder() const { return sysChannelType_; }
  void SetSysChannelType2Folder(std::string channelType) { sysChannelType_ = std::move(channelType); }

  // Set once the folder has been removed from its device (or torn down with it).
  bool IsTornDown() const { return tornDown_.load(std::memory_order_acquire); }
  void SetTornDown() { tornDown_.store(true, std::memory_order_release); }

 private:
  KeptConfigMap configMap_;
  std::string sysChannelType_;
  std::atomic<bool> tornDown_{false};
};
