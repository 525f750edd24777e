// Validation of data-pipeline documents by comparison with built-in examples.

#include "pipeline/modbus_data_pipeline_validation.h"

#include <exception>
#include <system_error>

#include <oru_sdk/json.h>
#include <oru_sdk/logger.h>

#include "model/modbus_error_code.h"

namespace sdk = zelko::oru_sdk;

namespace modbus_data_pipeline {

// Turns the configuration text into a checked document by walking it alongside a built-in example
// of the same shape. The document is compared twice: first with a minimal example that makes
// reading "transport" possible, then with the full example for that transport. The compare
// functions call each other down through maps and arrays, testing type tags before they descend,
// and the first misfit raises an exception that ends the validation. Only what the example holds
// is looked up, so extra keys pass unnoticed, and values such as number ranges are not judged
// here. The key names are shared with the code that applies the document.
const std::string c_at_least_one_ = "+";
const std::string raw_type_ = "rawType";
const std::string devices_ = "devices";
const std::string transport_ = "transport";
const std::string TCP_ = "TCP";
const std::string RTU_ = "RTU";
const std::string comm_port_id_ = "commPortId";
const std::string name_ = "name";
const std::string baud_rate_ = "baudRate";
const std::string data_bits_ = "dataBits";
const std::string stop_bits_ = "stopBits";
const std::string parity_ = "parity";
const std::string timeout_ = "timeout";

const char* const c_debug_tag_ = "modbus_data_pipeline";

// The example values mean nothing: each unsigned integer literal stands for the tag the
// JSON reader gives such a literal, each "" for a string.
const char* const transport_example_ = R"({"devices": [{"transport": ""}]})";

const char* const tcp_example_ = R"(
{
  "devices": [
    {
      "transport": "",
      "host": "",
      "port": 502,
      "name": "",
      "timeout": 500,
      "metrics": {
        "+": {
          "label": "",
          "slaveId": 1,
          "pollingInterval": 1,
          "type": "",
          "offset": 1,
          "datatype": "",
          "rawType": ""
        }
      }
    }
  ]
}
)";

// Differs from the TCP example in having the serial line's keys in place of "host" and "port".
// "None" only demands a string, so any parity text passes this comparison.
const char* const rtu_example_ = R"(
{
  "devices": [
    {
      "transport": "",
      "name": "",
      "commPortId": "",
      "baudRate": 9600,
      "dataBits": 8,
      "stopBits": 1,
      "parity": "None",
      "timeout": 500,
      "metrics": {
        "+": {
          "label": "",
          "slaveId": 1,
          "pollingInterval": 1,
          "type": "",
          "offset": 1,
          "datatype": "",
          "rawType": ""
        }
      }
    }
  ]
}
)";

namespace {

std::error_code PipelineCode() {
  return std::error_code(modbus::MODBUS_COMPONENT_DATA_PIPELINE, modbus::modbus_error_category());
}

// Two values of equal tags that are both maps or both arrays are compared further at
// `path`; any other pair of equal tags fits as it is.
void CompareContainers(const sdk::Variant& example, const sdk::Variant& document, const std::string& path) {
  // Only the example is tested for its kind; the caller must have found the tags equal, or the
  // document's get_map or get_array would be asked of the wrong kind.
  if (example.is_map()) {
    compare_objects(example.get_map(), document.get_map(), path);
  } else if (example.is_array()) {
    compare_arrays(example.get_array(), document.get_array(), path);
  }
}

std::string ObjectElementMismatch(const std::string& path, const std::string& key, sdk::VariantType expected) {
  return "Type of object element '" + path + "/" + key + "' have to be of type " +
         modbus_data_pipeline::to_string(expected);
}

}  // namespace

sdk::exception data_pipeline_error(const std::string& text) { return sdk::exception(PipelineCode(), text); }

// The level is tested here too, but by then the caller has built the text; callers with costly
// texts test the level first.
void data_pipeline_log(int level, const std::string& text) {
  if (sdk::will_log(level)) sdk::log_message(level, PipelineCode(), text);
}

void data_pipeline_debug(int level, const std::string& text) {
  if (sdk::will_debug_log(level)) sdk::log_debug_message(level, c_debug_tag_, text);
}

// The three numeric tags share one word although the comparisons tell them apart, so a message can
// ask for a number where the document holds a number of another tag.
std::string to_string(sdk::VariantType type) {
  switch (type) {
    case sdk::VariantType::Null:
      return "null";
    case sdk::VariantType::Bool:
      return "bool";
    case sdk::VariantType::Int:
    case sdk::VariantType::UInt:
    case sdk::VariantType::Double:
      return "number";
    case sdk::VariantType::String:
      return "string";
    case sdk::VariantType::Map:
      return "map";
    case sdk::VariantType::Array:
      return "array";
  }
  return "";
}

void compare(const sdk::Variant& example, const sdk::Variant& document) {
  data_pipeline_debug(2, "Comparing specified data pipeline source configuration");
  // Whatever the two kinds are: every example is a map, so this is what a misfit means.
  if (example.get_type() != document.get_type()) throw data_pipeline_error("Source configuration is not of type map");
  // The path starts empty and each key adds "/" and its name, so a "port" of the wrong type is
  // reported as '/devices/port'.
  CompareContainers(example, document, "");
}

// Walks the example's keys, in sorted order since it is a std::map: a TCP document lacking both
// "host" and "port" is refused for "host".
void compare_objects(const std::map<std::string, sdk::Variant>& example,
                     const std::map<std::string, sdk::Variant>& document, std::string path) {
  if (sdk::will_debug_log(3)) data_pipeline_debug(3, "Comparing objects of " + path);
  for (const auto& [key, expected] : example) {
    // The key "+" is a wildcard: its value is the pattern for each entry of the document's map,
    // whatever the entry is called. A metric "a" is thus checked at /devices/metrics/a.
    if (key == c_at_least_one_) {
      if (document.empty()) throw data_pipeline_error("Section " + path + " has to have at least one entry");
      for (const auto& [entry_key, entry] : document) {
        if (entry.get_type() != expected.get_type()) {
          throw data_pipeline_error(ObjectElementMismatch(path, entry_key, expected.get_type()));
        }
        CompareContainers(expected, entry, path + "/" + entry_key);
      }
      // Skips the lookup below, which would demand an entry literally named "+".
      continue;
    }
    const auto found = document.find(key);
    if (found == document.end()) {
      throw data_pipeline_error("No key '" + key + "' found in source configuration at " + path);
    }
    if (sdk::will_debug_log(4)) data_pipeline_debug(4, "Comparing objects of " + path + "/" + key);
    if (found->second.get_type() != expected.get_type()) {
      throw data_pipeline_error(ObjectElementMismatch(path, key, expected.get_type()));
    }
    CompareContainers(expected, found->second, path + "/" + key);
  }
}

// The example's length is a minimum, and elements beyond it are not looked at. With the
// one-element "devices" examples an empty array is refused, while a second entry passes unchecked.
void compare_arrays(const std::vector<sdk::Variant>& example, const std::vector<sdk::Variant>& document,
                    std::string path) {
  if (sdk::will_debug_log(3)) data_pipeline_debug(3, "Comparing arrays of " + path);
  if (sdk::will_debug_log(4)) data_pipeline_debug(4, "  Size of arry = " + std::to_string(example.size()));
  if (document.size() < example.size()) {
    throw data_pipeline_error("No. of array elements of '" + path + "' have to be at least " +
                              std::to_string(example.size()));
  }
  for (std::size_t i = 0; i < example.size(); ++i) {
    if (sdk::will_debug_log(4)) {
      data_pipeline_debug(4, "Comparing array element no. " + std::to_string(i) + " of " + path);
    }
    if (document[i].get_type() != example[i].get_type()) {
      throw data_pipeline_error("Type of array element no. " + std::to_string(i) + " of " + path +
                                " have to be of type " + modbus_data_pipeline::to_string(example[i].get_type()));
    }
    // The element's index is not added to the path, so errors inside an element name only the
    // array.
    CompareContainers(example[i], document[i], path);
  }
}

// Returns the transport kind with the parsed document. On success "devices" has at least one entry
// and its first entry has the example's keys, which lets the caller use front() and at() on them.
std::pair<int, sdk::Variant> validate_data_pipeline_source_configuration(const sdk::Variant& params) {
  if (!params.is_map()) throw data_pipeline_error("Source configuration is not of type map");
  if (!params.has("Configuration")) throw data_pipeline_error("No key 'Configuration' found");
  const sdk::Variant& text = params.at("Configuration");
  if (!text.is_string()) throw data_pipeline_error("Data pipeline configuraion have to be of type string");

  sdk::Variant document;
  try {
    document = sdk::json::from_json_string(text.get_string());
  } catch (const std::exception& e) {
    // Reader errors are raised again as the SDK's exception with the pipeline's code, the type the
    // apply action catches to answer a malformed document.
    throw data_pipeline_error(e.what());
  }

  // After this comparison the first "devices" element is a map with a string "transport".
  compare(sdk::json::from_json_string(transport_example_), document);
  // Refers into `document`, so it may not be used once the document has been moved out at the end.
  const std::string& transport = document.at(devices_).get_array().front().at(transport_).get_string();

  int kind = 0;
  const char* example = nullptr;
  // The match is exact and case-sensitive: "tcp" falls through to the refusal.
  if (transport == TCP_) {
    kind = DATA_PIPELINE_TRANSPORT_TCP;
    example = tcp_example_;
  } else if (transport == RTU_) {
    kind = DATA_PIPELINE_TRANSPORT_RTU;
    example = rtu_example_;
  } else {
    const std::string refused = "Got transport type " + transport + ". Allowed are TCP and RTU.";
    data_pipeline_log(2, refused);
    throw data_pipeline_error(refused);
  }
  // Compares the whole document again, now also requiring the keys particular to the chosen
  // transport and at least one metric.
  compare(sdk::json::from_json_string(example), document);
  return {kind, std::move(document)};
}

}  // namespace modbus_data_pipeline
