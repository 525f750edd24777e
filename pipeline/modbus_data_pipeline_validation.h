#pragma once
// Checking a data-pipeline document before anything is built from it. The document is
// compared with example documents built into the link: it must hold every key of the
// example, at every level, with a value of the same Variant tag as the example's value
// (the example values only fix each key's kind). Keys the example lacks are ignored.
// An example map key "+" stands for every entry of the document's map at that place,
// which must then have at least one entry.
//
// Every failure is a zelko::oru_sdk::exception with code 12 ("Data Pipeline") of
// modbus::modbus_error_category() and one text naming the first place that misfits.
// Nothing here keeps state; everything may be called from any thread.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <oru_sdk/error.h>
#include <oru_sdk/variant.h>

namespace modbus_data_pipeline {

// Keys and texts of data-pipeline documents, shared by the whole pipeline. They are
// built during static initialisation; do not use them from another static initialiser.
extern const std::string c_at_least_one_;  // "+"
extern const std::string raw_type_;        // "rawType"
extern const std::string devices_;         // "devices"
extern const std::string transport_;       // "transport"
extern const std::string TCP_;             // "TCP"
extern const std::string RTU_;             // "RTU"
extern const std::string comm_port_id_;    // "commPortId"
extern const std::string name_;            // "name"
extern const std::string baud_rate_;       // "baudRate"
extern const std::string data_bits_;       // "dataBits"
extern const std::string stop_bits_;       // "stopBits"
extern const std::string parity_;          // "parity"
extern const std::string timeout_;         // "timeout"

// Transport kinds given back by the validation.
constexpr int DATA_PIPELINE_TRANSPORT_TCP = 1;
constexpr int DATA_PIPELINE_TRANSPORT_RTU = 2;

// The example documents, as JSON text: the transport example (one line), the TCP and
// the RTU example (pretty-printed, every line ended by a line break).
extern const char* const transport_example_;
extern const char* const tcp_example_;
extern const char* const rtu_example_;

// Tag used by the pipeline's debug lines.
extern const char* const c_debug_tag_;

// Kind name of a tag as the messages show it: "null", "bool", "number" (for the signed,
// unsigned and double tags alike), "string", "map", "array"; "" for any other value.
// Call it qualified: the SDK has a to_string of the same tag type.
std::string to_string(zelko::oru_sdk::VariantType type);

// Checks the action parameters of "@call": a map with the string "Configuration",
// which must read as JSON and fit the transport example, then the TCP or RTU example
// that its first "devices" entry's "transport" selects. Gives the transport kind
// (DATA_PIPELINE_TRANSPORT_TCP or _RTU) and the parsed document. A "transport" other
// than exactly "TCP" or "RTU" is also logged at level 2.
std::pair<int, zelko::oru_sdk::Variant> validate_data_pipeline_source_configuration(
    const zelko::oru_sdk::Variant& params);

// Tests a whole document against an example: their tags must be equal, and two maps
// or two arrays are compared element by element.
void compare(const zelko::oru_sdk::Variant& example, const zelko::oru_sdk::Variant& document);

// Test one map or one array found at `path` ("" for the document, "/key" per map level;
// array elements share their array's path) against the example's, recursively.
void compare_objects(const std::map<std::string, zelko::oru_sdk::Variant>& example,
                     const std::map<std::string, zelko::oru_sdk::Variant>& document, std::string path);
void compare_arrays(const std::vector<zelko::oru_sdk::Variant>& example,
                    const std::vector<zelko::oru_sdk::Variant>& document, std::string path);

// The pipeline's error and log forms: an exception with code 12 and `text`; a log line
// with code 12 at `level` (when that level is enabled); a debug line with the
// pipeline's tag at `level` (when that level is enabled).
zelko::oru_sdk::exception data_pipeline_error(const std::string& text);
void data_pipeline_log(int level, const std::string& text);
void data_pipeline_debug(int level, const std::string& text);

}  // namespace modbus_data_pipeline
