#pragma once
// Point value codec: chooses a point's pair of converters and decodes polled coils and
// registers into node values (read converters). Write converters encode a value given
// to a point's "Set" action by the same register layout and write it to the slave
// (WriteCoilProc, WriteHoldingProc).
//
// A read converter takes the point, the polled block (one byte per coil or input, or
// one uint16_t per register as libmodbus delivers it) and the address of the block's
// first element; the point's data start at element (offset - start). It returns the
// decoded value, or null when the point cannot be decoded. It throws nothing.

#include <cstdint>
#include <string>

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

#include "model/modbus_device.h"
#include "model/modbus_point.h"

// The read converter of a point by its register type and data type; never null
// (ConverterDummy for a point that cannot be decoded).
ConverterFunc GetConverter(const Point* point);
// The write converter of a point, or null when the point cannot be written.
RconverterFunc GetRconverter(const Point* point);

// Read converters.
zelko::oru_sdk::Variant ConverterBits(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterDummy(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterBoolean(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt16(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint16(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt16Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint16Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt32(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint32(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt32Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint32Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt32SwapSwap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint32SwapSwap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterFloat32(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterFloat32Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt64(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint64(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt64Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint64Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterFloat64(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterFloat64Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterBCD16(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterBCD32(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterBCD32Swap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterCharString(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterVarCharString(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt32M10K(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint32M10K(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterInt32M10KSwap(Point* point, const void* block, uint32_t start);
zelko::oru_sdk::Variant ConverterUint32M10KSwap(Point* point, const void* block, uint32_t start);

// What a write needs of a point: its device and one consistent view of the point's
// settings (configuration, register kind, data type, write converter), copied together
// from one point (whose settings never change once it is in its device's index).
struct PointWriteView {
  DevicePtr device;
  _MODBUS_LINK_POINT_CONFIG cfg;
  _MODBUS_POINT_TYPE type = MODBUS_POINT_TYPE_UNKNOWN;
  _MODUBS_POINT_DATA_TYPE dataType = MODBUS_DATA_TYPE_UNKNOWN;
  RconverterFunc write = nullptr;
};
// Fills `view` from the point at `path`; false with `err` set when there is none.
bool FindPointWriteView(const zelko::oru_sdk::NodePath& path, PointWriteView& view, std::string& err);
// Encodes and writes `value` by the view alone (no second lookup of the point): the
// write converter's rules for the view's register kind and data type.
int WritePointValue(const PointWriteView& view, const zelko::oru_sdk::Variant* value, std::string& err);

// Write converters: GetRconverter gives one to each point that can be written, and a
// point without one is refused by SetValueProc. The set-value operation writes by the
// point's view (WritePointValue); a converter called with the point's path looks the
// point up and writes the same way. Either gives the number of coils or registers
// written, or a negative value with the reason in `err`. The value must be of the data
// type's kind (bool for coils, double for the float types, an integer for the integer,
// BCD and M10K types, a string for the text types); another kind is refused with the
// Variant accessor's text and nothing is written. They take no lock of their own; the
// write locks for itself.
int RconverterBits(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt16(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint16(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt16Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint16Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt32(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint32(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt32Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint32Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt32SwapSwap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint32SwapSwap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterFloat32(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterFloat32Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt64(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint64(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt64Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint64Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterFloat64(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterFloat64Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterBCD16(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterBCD32(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterBCD32Swap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterCharString(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterVarCharString(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt32M10K(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint32M10K(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterInt32M10KSwap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
int RconverterUint32M10KSwap(const zelko::oru_sdk::NodePath& path, const zelko::oru_sdk::Variant* value, std::string& err);
