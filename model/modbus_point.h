#pragma once
// Point: one published value read from coils or registers of a slave.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <oru_sdk/node_path.h>
#include <oru_sdk/responder.h>
#include <oru_sdk/variant.h>

#include "model/kept_config_map.h"
#include "model/modbus_type.h"

class Point;
// Points are held by shared ownership: the device's lists and index hold them, and so
// does every lookup result for as long as it is kept.
using PointPtr = std::shared_ptr<Point>;

// Read converter: the point, a polled block and the address of the block's first
// element; gives the decoded value, or null when the point cannot be decoded.
typedef zelko::oru_sdk::VariantBase (*ConverterFunc)(Point* point, const void* block,
                                                     uint32_t startAddress);
// Write converter: the point's path, the value to write and `err`; gives the number of
// coils or registers written, or a negative value with a message in `err`.
typedef int (*RconverterFunc)(const zelko::oru_sdk::NodePath& path,
                              const zelko::oru_sdk::VariantBase* value, std::string& err);

// A point is held by its device's list for its register kind and by the device's
// index, and by every PointPtr handed out; its memory goes with the last of them. Its
// settings are written before it is inserted and never change afterwards (an edit puts
// a new point in its place), so a held point is one consistent view of them. Its lists
// and index change under its device's mutex.
class Point {
 public:
  Point();
  ~Point();
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;

  zelko::oru_sdk::NodePath* GetNodePathFromPoint() { return &nodePath_; }
  void SetNodePath2Point(const zelko::oru_sdk::NodePath& path) { nodePath_ = path; }

  _MODBUS_POINT_TYPE GetPointTypeFromPoint() const { return pointType_; }
  void SetPointType2Point(_MODBUS_POINT_TYPE type) { pointType_ = type; }

  _MODUBS_POINT_DATA_TYPE GetPointDataTypeFromPoint() const { return dataType_; }
  void SetPointDataType2Point(_MODUBS_POINT_DATA_TYPE type) { dataType_ = type; }

  ConverterFunc GetConverterFromPoint() const { return converter_; }
  void SetConverter2Point(ConverterFunc converter) { converter_ = converter; }

  const _MODBUS_LINK_POINT_CONFIG& GetPointCfgFromPoint() const { return pointCfg_; }
  void SetPointCfg2Point(const _MODBUS_LINK_POINT_CONFIG& cfg) { pointCfg_ = cfg; }

  RconverterFunc GetRconverterFromPoint() const { return rconverter_; }
  void SetRConverter2Point(RconverterFunc rconverter) { rconverter_ = rconverter; }

  // Kept configuration map ("$" attributes last written to the node; see
  // model/kept_config_map.h). Set takes ownership of `map` (may be null) and frees the
  // previous map once no reader holds it; Get gives the map as a snapshot that stays
  // valid, and unchanged, for as long as it is held (null when there is none).
  void SetConfigMapPtr2Point(KeptConfigMap::Map* map) { configMap_.Replace(map); }
  std::shared_ptr<const KeptConfigMap::Map> GetConfigMapPtrFromPoint() const { return configMap_.Snapshot(); }

  // Set once the point has been removed from its device (deleted, replaced by an edit,
  // or torn down with its device); a holder that finds it set stops using the point.
  bool IsTornDown() const { return tornDown_.load(std::memory_order_acquire); }
  void SetTornDown() { tornDown_.store(true, std::memory_order_release); }

  // Where the last published value found the point's node; the poll thread uses it
  // under the device mutex.
  zelko::oru_sdk::ValueHint& GetValueHintFromPoint() { return valueHint_; }

 private:
  zelko::oru_sdk::NodePath nodePath_;
  KeptConfigMap configMap_;
  _MODBUS_POINT_TYPE pointType_ = MODBUS_POINT_TYPE_UNKNOWN;
  _MODUBS_POINT_DATA_TYPE dataType_ = MODBUS_DATA_TYPE_UNKNOWN;
  ConverterFunc converter_ = nullptr;
  _MODBUS_LINK_POINT_CONFIG pointCfg_;
  RconverterFunc rconverter_ = nullptr;
  std::atomic<bool> tornDown_{false};
  zelko::oru_sdk::ValueHint valueHint_;
};
