#pragma once
// Folder: one level of grouping below a device. It holds neither points nor folders;
// everything below a device lives in that device's index, lists and folder map.

#include <map>
#include <string>

#include <oru_sdk/variant.h>

// Owned by its device's folder map; like a point, safe to use while the device's mutex
// is held.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::map<std::string, zelko::oru_sdk::VariantBase>* GetConfigMapPtrFromFolder() const {
    return configMap_;
  }
  void SetConfigMapPtr2Folder(std::map<std::string, zelko::oru_sdk::VariantBase>* map) {
    configMap_ = map;
  }

  std::string GetSysChannelTypeFromFolder() const { return sysChannelType_; }
  void SetSysChannelType2Folder(std::string channelType) { sysChannelType_ = std::move(channelType); }

 private:
  std::map<std::string, zelko::oru_sdk::VariantBase>* configMap_ = nullptr;
  std::string sysChannelType_;
};
