#pragma once
// Shared helpers: action-parameter analysis, configuration text for the export,
// UTC time text, millisecond clock, GUIDs, the serial-port scan and the IPv4 lookup.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

// Removes leading and trailing blanks (character 32 only).
void Tavlox_TrimString(std::string& str);

// Read one entry of a parameter map. `optional` non-zero: a missing or unusable
// entry is not an error. Give 0 on success (or an optional entry that is unusable),
// -1 on failure. A `params` that is not a map throws the SDK's "not a map" error.
// The text reader appends its failure text to `err`; the number and flag readers
// replace `err`.
int Tavlox_AnalyzeParamStr(const zelko::oru_sdk::VariantBase& params, const std::string& key,
                           unsigned char optional, std::string& out, std::string& err);
int Tavlox_AnalyzeParamNum(const zelko::oru_sdk::VariantBase& params, const std::string& key,
                           unsigned char optional, double& out, std::string& err);
int Tavlox_AnalyzeParamBool(const zelko::oru_sdk::VariantBase& params, const std::string& key,
                            unsigned char optional, unsigned char& out, std::string& err);

// The JSON string of `str`; a text beginning with "$" (a member name) is followed by ":".
std::string Tavlox_MakeQuotation2String(const std::string& str);

// Appends the members of one object of the export text (no braces): "$name" unless
// `noName`, then every entry of `cfg` in key order, separated by ", ". Gives -1 for an
// empty path or a null map, else 0.
int Tavlox_SerializeConfig(const zelko::oru_sdk::NodePath& path,
                           const std::map<std::string, zelko::oru_sdk::VariantBase>* cfg,
                           std::string& out, unsigned char noName);

// Current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" into `buf` (at most size - 1 characters
// and a terminating zero). 0, or -1 with `buf` untouched.
int GetUtcTimeStr(char* buf, unsigned int size);

// Milliseconds since the epoch of the real-time clock.
uint64_t GetTickCount();

struct _Tavlox_Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

// Fills `guid` with a new random version-4 GUID and gives it back (null stays null).
_Tavlox_Guid* Tavlox_Guid_Create(_Tavlox_Guid* guid);
// Writes the 36-character GUID text into `buf` and gives `buf`; a null GUID or a size of
// 0 gives null and leaves `buf` untouched.
char* Tavlox_GetStrFromGuid(const _Tavlox_Guid* guid, char* buf, size_t size);

// Scans /dev for usable serial ports (names containing "ttyS" or "ttyUSB" that accept
// one written byte). Gives their number, `ports` the comma-joined paths (unchanged when
// none) and `msg` the summary; -1 when /dev cannot be read.
int CreateSerialPortString(std::string& ports, std::string& msg);

// The dotted IPv4 text of the host's first address; throws zelko::oru_sdk::exception
// (component "Util") on failure.
std::string get_ipv4_by_name(const std::string& host);

namespace modbus_util_internal {
// The time text of a given clock reading (GetUtcTimeStr reads the clock and calls this).
int FormatUtcTimeStr(const struct timeval& tv, char* buf, unsigned int size);
// The serial-port scan of an arbitrary folder (CreateSerialPortString scans "/dev").
// A scan of "/dev" lists the folder chosen with SetSerialScanFolder instead.
int ScanSerialPorts(const std::string& dir, std::string& ports, std::string& msg);
// The folder that the scans of "/dev" list ("/dev" unless changed), so that tests never
// probe the machine's own serial ports. Safe to call while scans run.
void SetSerialScanFolder(const std::string& dir);
}  // namespace modbus_util_internal
