// Validation of data-pipeline documents against the built-in TCP and RTU examples.

#include "pipeline/modbus_data_pipeline_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <oru_sdk/json.h>
#include <oru_sdk/testing/harness.h>

#include "model/modbus_error_code.h"

namespace {

namespace sdk = zelko::oru_sdk;
namespace dp = modbus_data_pipeline;
using sdk::Variant;
using sdk::VariantArray;
using sdk::VariantMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The smallest valid TCP document: one device with one metric. Tests parse a fresh copy and damage
// one spot. The whole numbers carry no sign or fraction on purpose, because the reader makes them
// unsigned, the kind the validator wants; 502.0 or -502 for the port is refused.
const char* const kTcpDocument = R"({"devices": [{
  "transport": "TCP", "host": "127.0.0.1", "port": 502, "name": "line1", "timeout": 500,
  "metrics": {"m1": {"label": "Temperature", "slaveId": 1, "pollingInterval": 1000, "type": "holding",
                     "offset": 0, "datatype": "float", "rawType": "INT16"}}}]})";

// The serial counterpart has other device keys but the same seven metric keys as the TCP document,
// so both can share one expected metric order.
const char* const kRtuDocument = R"({"devices": [{
  "transport": "RTU", "name": "line2", "commPortId": "/dev/ttyUSB0", "baudRate": 115200, "dataBits": 8,
  "stopBits": 1, "parity": "even", "timeout": 500,
  "metrics": {"m1": {"label": "Level", "slaveId": 7, "pollingInterval": 500, "type": "input",
                     "offset": 3, "datatype": "int", "rawType": "UINT16"}}}]})";

Variant Parse(const char* text) { return sdk::json::from_json_string(text); }

// The validator takes the configuration as JSON text, so a changed document is written out and
// read again on its way in. A changed value must keep its kind on that trip: 502.0 has to come
// back as a double for its case to fail as expected.
Variant Params(const Variant& document) {
  return VariantMap{{"Configuration", sdk::json::to_json_string(document)}};
}

// Gives a reference into the document, so edits through it change what is validated later. It
// needs `devices` to be an array whose first element is a map.
VariantMap& Device(Variant& document) { return document.get_map()["devices"].get_array()[0].get_map(); }
// `at` makes a mistyped metric key throw instead of quietly adding an empty entry.
VariantMap& Metric(Variant& document, const std::string& key) {
  return Device(document)["metrics"].get_map().at(key).get_map();
}
// Adds the metric `key` as a copy of the valid "m1" and gives it.
VariantMap& CopyMetric(Variant& document, const std::string& key) {
  // The copy is independent: erasing a key from "m2" afterwards leaves "m1" valid, which the tests
  // on several metrics depend on.
  Device(document)["metrics"].get_map()[key] = Metric(document, "m1");
  return Metric(document, key);
}

// The text of the pipeline error that validating `params` raises, after checking that
// the error carries code 12 of the device model's category; "<valid>" when it passes.
std::string FailureOf(const Variant& params) {
  // Only the SDK's exception is turned into text. An exception of another type leaves the function
  // and fails the calling test.
  try {
    dp::validate_data_pipeline_source_configuration(params);
  } catch (const sdk::exception& e) {
    // These are EXPECT checks because a fatal ASSERT needs a function returning void, and this one
    // returns the text.
    EXPECT_EQ(e.code().value(), 12);
    // Error categories are told apart by address, and the value 12 alone could also belong to
    // another category.
    EXPECT_EQ(&e.code().category(), &modbus::modbus_error_category());
    // `what()` carries the prefix while `text()` does not, so the expected texts in the tests
    // leave out "Data Pipeline: ".
    EXPECT_EQ(std::string(e.what()), "Data Pipeline: " + e.text());
    return e.text();
  }
  return "<valid>";
}

// One way to spoil a valid document. `change` edits the parsed `base` in place, and `expected` is
// the full error text, compared for equality.
struct Case {
  const char* what;
  const char* base;  // kTcpDocument or kRtuDocument
  std::function<void(Variant&)> change;
  std::string expected;
};

// Parses the base anew for each case, so no change carries over to the next one. The trace adds
// the name of the case to a failure, which would otherwise show only this shared line.
void ExpectFailures(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant document = Parse(c.base);
    c.change(document);
    EXPECT_EQ(FailureOf(Params(document)), c.expected);
  }
}

// `kind` is the kind the example has, not the one that was found. For a port given as "502" the
// text ends in "type number".
std::string ElementMismatch(const std::string& place, const std::string& kind) {
  return "Type of object element '" + place + "' have to be of type " + kind;
}

TEST(DataPipelineValidationTest, ValidDocumentsGiveTheirTransportKindAndTheDocument) {
  const auto tcp = dp::validate_data_pipeline_source_configuration(Params(Parse(kTcpDocument)));
  EXPECT_EQ(tcp.first, dp::DATA_PIPELINE_TRANSPORT_TCP);
  // The bare numbers 1 and 2 are checked besides the constants, so renumbering the constants fails
  // here even though the code still compiles.
  EXPECT_EQ(tcp.first, 1);
  EXPECT_EQ(tcp.second, Parse(kTcpDocument));

  const auto rtu = dp::validate_data_pipeline_source_configuration(Params(Parse(kRtuDocument)));
  EXPECT_EQ(rtu.first, dp::DATA_PIPELINE_TRANSPORT_RTU);
  EXPECT_EQ(rtu.first, 2);
  EXPECT_EQ(rtu.second, Parse(kRtuDocument));
}

TEST(DataPipelineValidationTest, KeysAndElementsTheExampleLacksAreIgnoredAndKept) {
  Variant document = Parse(kTcpDocument);
  // Unsigned, like every plain whole number the reader returns, so the document can be compared
  // with its reread form at the end.
  document.get_map()["version"] = 3u;
  Device(document)["commPortId"] = 5u;  // an RTU key of the wrong kind: not looked at for TCP
  Device(document)["extra"] = VariantArray{};
  Metric(document, "m1")["unit"] = nullptr;
  CopyMetric(document, "m2");
  // Only the first device is compared with the example. Further elements may be of any kind, even
  // text or an empty map, and do not cause a failure.
  document.get_map()["devices"].get_array().push_back("not even a map");
  document.get_map()["devices"].get_array().push_back(VariantMap{});

  const auto result = dp::validate_data_pipeline_source_configuration(Params(document));
  EXPECT_EQ(result.first, dp::DATA_PIPELINE_TRANSPORT_TCP);
  // The returned document still holds the unknown keys, the null `unit` and the extra devices;
  // validation removes nothing.
  EXPECT_EQ(result.second, document);
}

TEST(DataPipelineValidationTest, ParameterAndParseErrors) {
  // The reader's own message for the broken text is fetched first, so the later comparison shows
  // that it is passed on unchanged without fixing its wording here.
  std::string reader_text;
  try {
    sdk::json::from_json_string("{\"devices\": [");
  } catch (const std::exception& e) {
    reader_text = e.what();
  }
  // If the reader had raised nothing, the text would be empty and the comparison below would have
  // nothing real to compare with, so the test stops here.
  ASSERT_FALSE(reader_text.empty());

  EXPECT_EQ(FailureOf(VariantArray{}), "Source configuration is not of type map");
  // Text that would parse as a map is still refused at this level: the parameters themselves must
  // be a map.
  EXPECT_EQ(FailureOf(Variant("{}")), "Source configuration is not of type map");
  EXPECT_EQ(FailureOf(VariantMap{}), "No key 'Configuration' found");
  // The lookup is case-sensitive, so a lower-case "configuration" counts as absent.
  EXPECT_EQ(FailureOf(VariantMap{{"configuration", kTcpDocument}}), "No key 'Configuration' found");
  // An already parsed map is not accepted in place of the JSON text.
  EXPECT_EQ(FailureOf(VariantMap{{"Configuration", VariantMap{}}}),
            "Data pipeline configuraion have to be of type string");
  EXPECT_EQ(FailureOf(VariantMap{{"Configuration", "{\"devices\": ["}}), reader_text);
  EXPECT_NE(FailureOf(VariantMap{{"Configuration", ""}}), "<valid>");
}

TEST(DataPipelineValidationTest, DocumentShapeAndTransport) {
  // Hands over raw JSON text without going through `Params`, so documents that are not even maps
  // arrive exactly as written.
  auto text = [](const char* configuration) { return FailureOf(VariantMap{{"Configuration", configuration}}); };
  // A document whose root is not a map gives the same text as parameters that are not a map.
  EXPECT_EQ(text("[]"), "Source configuration is not of type map");
  EXPECT_EQ(text("\"TCP\""), "Source configuration is not of type map");
  EXPECT_EQ(text("null"), "Source configuration is not of type map");
  // The path of the root is empty, which is why the message ends in "at " with nothing after it.
  EXPECT_EQ(text("{}"), "No key 'devices' found in source configuration at ");
  EXPECT_EQ(text(R"({"Devices": []})"), "No key 'devices' found in source configuration at ");
  EXPECT_EQ(text(R"({"devices": {}})"), ElementMismatch("/devices", "array"));
  EXPECT_EQ(text(R"({"devices": []})"), "No. of array elements of '/devices' have to be at least 1");
  EXPECT_EQ(text(R"({"devices": [[]]})"), "Type of array element no. 0 of /devices have to be of type map");
  // Array elements add no index to the path. A key missing in the first device is reported at
  // /devices, not /devices/0; only a wrong kind of the element itself names its number.
  EXPECT_EQ(text(R"({"devices": [{"name": "x"}]})"),
            "No key 'transport' found in source configuration at /devices");
  // The kind is checked before the value, so 1 and null give a kind mismatch and not the text
  // about allowed transports.
  EXPECT_EQ(text(R"({"devices": [{"transport": 1}]})"), ElementMismatch("/devices/transport", "string"));
  EXPECT_EQ(text(R"({"devices": [{"transport": null}]})"), ElementMismatch("/devices/transport", "string"));
  // The transport is matched byte for byte; a refused one is named as given.
  EXPECT_EQ(text(R"({"devices": [{"transport": "tcp"}]})"), "Got transport type tcp. Allowed are TCP and RTU.");
  EXPECT_EQ(text(R"({"devices": [{"transport": "RTU "}]})"), "Got transport type RTU . Allowed are TCP and RTU.");
  EXPECT_EQ(text(R"({"devices": [{"transport": ""}]})"), "Got transport type . Allowed are TCP and RTU.");
  // A valid transport but nothing else: the selected example's first key is missing.
  EXPECT_EQ(text(R"({"devices": [{"transport": "TCP"}]})"), "No key 'host' found in source configuration at /devices");
  EXPECT_EQ(text(R"({"devices": [{"transport": "RTU"}]})"),
            "No key 'baudRate' found in source configuration at /devices");
}

// Removing the keys of one place from the last to the first in visiting order makes
// each in turn the first missing one, so this checks every required key and the order.
void ExpectVisitOrder(const char* base, const std::function<VariantMap&(Variant&)>& place, const std::string& path,
                      const std::vector<std::string>& order) {
  // With the TCP device order and `first` = 2, the keys name, port and timeout are erased while
  // host and metrics stay, so "name" must be the key reported.
  for (std::size_t first = 0; first < order.size(); ++first) {
    SCOPED_TRACE(std::string(base == kTcpDocument ? "TCP " : "RTU ") + path + " without " + order[first] + "...");
    Variant document = Parse(base);
    // Each erase must remove exactly one key. A misspelt or absent entry in `order` stops the
    // check here instead of showing up as a confusing message mismatch.
    for (std::size_t i = first; i < order.size(); ++i) ASSERT_EQ(place(document).erase(order[i]), 1u);
    EXPECT_EQ(FailureOf(Params(document)), "No key '" + order[first] + "' found in source configuration at " + path);
  }
}

TEST(DataPipelineValidationTest, EveryRequiredKeyIsMissedInByteOrder) {
  const std::vector<std::string> metric = {"datatype", "label",   "offset", "pollingInterval",
                                           "rawType",  "slaveId", "type"};
  // The reference return type is required: a deduced one would make the lambda return a copy,
  // which cannot bind to the `VariantMap&` that `place` has to give.
  auto metric_m1 = [](Variant& d) -> VariantMap& { return Metric(d, "m1"); };
  // "transport" comes last in both orders; it was checked before the example was chosen.
  ExpectVisitOrder(kTcpDocument, Device, "/devices", {"host", "metrics", "name", "port", "timeout"});
  ExpectVisitOrder(kRtuDocument, Device, "/devices",
                   {"baudRate", "commPortId", "dataBits", "metrics", "name", "parity", "stopBits", "timeout"});
  // The path contains the document's own metric key, here m1.
  ExpectVisitOrder(kTcpDocument, metric_m1, "/devices/metrics/m1", metric);
  ExpectVisitOrder(kRtuDocument, metric_m1, "/devices/metrics/m1", metric);
}

TEST(DataPipelineValidationTest, ValuesOfAnotherKindAreNamedWithTheExampleKind) {
  // The message names only the expected kind. For the port, 502.0, -502 and "502" therefore all
  // give the same text, ending in "number".
  ExpectFailures({
      // Signed, unsigned and double are three kinds, although all are called "number".
      {"port as double", kTcpDocument, [](Variant& d) { Device(d)["port"] = 502.0; },
       ElementMismatch("/devices/port", "number")},
      {"port negative (signed)", kTcpDocument, [](Variant& d) { Device(d)["port"] = -502; },
       ElementMismatch("/devices/port", "number")},
      {"port as text", kTcpDocument, [](Variant& d) { Device(d)["port"] = "502"; },
       ElementMismatch("/devices/port", "number")},
      {"host as number", kTcpDocument, [](Variant& d) { Device(d)["host"] = 1; },
       ElementMismatch("/devices/host", "string")},
      {"name null", kTcpDocument, [](Variant& d) { Device(d)["name"] = nullptr; },
       ElementMismatch("/devices/name", "string")},
      {"timeout bool", kTcpDocument, [](Variant& d) { Device(d)["timeout"] = true; },
       ElementMismatch("/devices/timeout", "number")},
      {"metrics as array", kTcpDocument, [](Variant& d) { Device(d)["metrics"] = VariantArray{}; },
       ElementMismatch("/devices/metrics", "map")},
      {"baudRate fraction", kRtuDocument, [](Variant& d) { Device(d)["baudRate"] = 9600.5; },
       ElementMismatch("/devices/baudRate", "number")},
      {"stopBits as text", kRtuDocument, [](Variant& d) { Device(d)["stopBits"] = "1"; },
       ElementMismatch("/devices/stopBits", "number")},
      {"parity as number", kRtuDocument, [](Variant& d) { Device(d)["parity"] = 0; },
       ElementMismatch("/devices/parity", "string")},
      {"commPortId as map", kRtuDocument, [](Variant& d) { Device(d)["commPortId"] = VariantMap{}; },
       ElementMismatch("/devices/commPortId", "string")},
      {"metric entry not a map", kTcpDocument, [](Variant& d) { Device(d)["metrics"].get_map()["m1"] = 5; },
       ElementMismatch("/devices/metrics/m1", "map")},
      {"slaveId as text", kTcpDocument, [](Variant& d) { Metric(d, "m1")["slaveId"] = "1"; },
       ElementMismatch("/devices/metrics/m1/slaveId", "number")},
      {"offset negative", kRtuDocument, [](Variant& d) { Metric(d, "m1")["offset"] = -1; },
       ElementMismatch("/devices/metrics/m1/offset", "number")},
      {"rawType as array", kRtuDocument, [](Variant& d) { Metric(d, "m1")["rawType"] = VariantArray{}; },
       ElementMismatch("/devices/metrics/m1/rawType", "string")},
  });
}

TEST(DataPipelineValidationTest, WildcardMetricsNeedOneEntryAndEachEntryMustFit) {
  // Every entry under `metrics` is held to the same set of keys, whatever the entry is called, but
  // an empty section is refused.
  ExpectFailures({
      {"no metrics", kTcpDocument, [](Variant& d) { Device(d)["metrics"] = VariantMap{}; },
       "Section /devices/metrics has to have at least one entry"},
      {"no metrics (RTU)", kRtuDocument, [](Variant& d) { Device(d)["metrics"] = VariantMap{}; },
       "Section /devices/metrics has to have at least one entry"},
      {"second entry misfits", kTcpDocument,
       [](Variant& d) {
         // "m1" stays valid and sorts before "m2", so this failure shows that checking goes on
         // after an entry that fits.
         CopyMetric(d, "m2");
         Metric(d, "m2").erase("rawType");
       },
       "No key 'rawType' found in source configuration at /devices/metrics/m2"},
      // Entries are visited in key order, so of two misfits "a" is named, whatever was added first.
      {"first misfit in key order", kTcpDocument,
       [](Variant& d) {
         // "b" is added and spoiled first, yet "a" must be the one reported. The intact "m1" sorts
         // after both.
         CopyMetric(d, "b");
         Metric(d, "b")["type"] = 1;
         CopyMetric(d, "a");
         Metric(d, "a")["label"] = 1;
       },
       ElementMismatch("/devices/metrics/a/label", "string")},
      // The entry named "+" is an ordinary metric of the document.
      {"document key +", kTcpDocument,
       [](Variant& d) { Device(d)["metrics"] = VariantMap{{"+", VariantMap{}}}; },
       "No key 'datatype' found in source configuration at /devices/metrics/+"},
  });
  // A metric key of any text is accepted, "+" included.
  Variant document = Parse(kTcpDocument);
  CopyMetric(document, "+");
  // A slash in a key does not split it into levels; "a b/c" is one metric.
  CopyMetric(document, "a b/c");
  EXPECT_EQ(FailureOf(Params(document)), "<valid>");
}

TEST(DataPipelineValidationTest, OnlyTheFirstMisfitInVisitingOrderIsReported) {
  ExpectFailures({
      // Device keys come before the metrics' contents only where their key sorts first.
      {"host before metrics", kTcpDocument,
       [](Variant& d) {
         // Both values are wrong, but "host" sorts before "metrics", so the metric is never
         // reached.
         Device(d)["host"] = 1;
         Metric(d, "m1")["slaveId"] = "1";
       },
       ElementMismatch("/devices/host", "string")},
      {"metrics before name", kTcpDocument,
       [](Variant& d) {
         // "metrics" sorts before "name", and its contents are visited fully before the next
         // device key, so the deeper misfit wins.
         Device(d)["name"] = 1;
         Metric(d, "m1")["slaveId"] = "1";
       },
       ElementMismatch("/devices/metrics/m1/slaveId", "number")},
      {"transport check before the example", kTcpDocument,
       [](Variant& d) {
         // The missing host would be an error against the TCP example, but the refused transport
         // ends validation before an example is chosen.
         Device(d)["transport"] = "ASCII";
         Device(d).erase("host");
       },
       "Got transport type ASCII. Allowed are TCP and RTU."},
  });
}

TEST(DataPipelineValidationTest, RefusedTransportIsLoggedAndEachComparisonLeavesADebugLine) {
  sdk::testing::LinkHarness harness;
  dp::validate_data_pipeline_source_configuration(Params(Parse(kTcpDocument)));
  // A valid document writes nothing to the log; its traces go only to the debug lines.
  EXPECT_THAT(harness.log_lines(), ::testing::IsEmpty());
  // The debug output also has a line for each object visited, so the two lines that open a
  // comparison are filtered out before they are counted.
  std::vector<std::string> comparisons;
  for (const std::string& line : harness.debug_lines()) {
    if (line.find("Comparing specified") != std::string::npos) comparisons.push_back(line);
  }
  const std::string whole = ": modbus_data_pipeline - Comparing specified data pipeline source configuration";
  EXPECT_THAT(comparisons, ElementsAre(whole, whole));  // the transport example, then the TCP example
  // Only a selection is required, in any order, so further debug lines do not break the test. The
  // texts must match the validator's output byte for byte, including "arry"; the first one ends in
  // the empty root path.
  EXPECT_THAT(harness.debug_lines(),
              ::testing::IsSupersetOf({": modbus_data_pipeline - Comparing objects of ",
                                       ": modbus_data_pipeline - Comparing arrays of /devices",
                                       ": modbus_data_pipeline -   Size of arry = 1",
                                       ": modbus_data_pipeline - Comparing array element no. 0 of /devices",
                                       ": modbus_data_pipeline - Comparing objects of /devices/metrics/m1",
                                       ": modbus_data_pipeline - Comparing objects of /devices/metrics/m1/slaveId"}));

  harness.clear_logs();
  EXPECT_EQ(FailureOf(VariantMap{{"Configuration", R"({"devices": [{"transport": "tcp"}]})"}}),
            "Got transport type tcp. Allowed are TCP and RTU.");
  // Only a part is matched because the line has more text around it. The log uses "Data Pipeline -
  // " where the exception has "Data Pipeline: ".
  EXPECT_THAT(harness.log_lines(),
              ElementsAre(HasSubstr("(12): Data Pipeline - Got transport type tcp. Allowed are TCP and RTU.")));

  // Other misfits are only raised.
  harness.clear_logs();
  EXPECT_EQ(FailureOf(VariantMap{{"Configuration", "{}"}}), "No key 'devices' found in source configuration at ");
  EXPECT_THAT(harness.log_lines(), ::testing::IsEmpty());
}

TEST(DataPipelineValidationTest, KindNamesAndExampleTexts) {
  using T = sdk::VariantType;
  // The three numeric kinds share one name, so a mismatch text cannot tell them apart although the
  // comparison does.
  EXPECT_EQ(dp::to_string(T::Null), "null");
  EXPECT_EQ(dp::to_string(T::Bool), "bool");
  EXPECT_EQ(dp::to_string(T::Int), "number");
  EXPECT_EQ(dp::to_string(T::UInt), "number");
  EXPECT_EQ(dp::to_string(T::Double), "number");
  EXPECT_EQ(dp::to_string(T::String), "string");
  EXPECT_EQ(dp::to_string(T::Map), "map");
  EXPECT_EQ(dp::to_string(T::Array), "array");
  // A value that is none of the listed kinds gives an empty text and does not throw.
  EXPECT_EQ(dp::to_string(static_cast<T>(8)), "");

  // The lengths pin the example texts, so an accidental edit to one, even in its spacing, is
  // noticed.
  EXPECT_EQ(std::strlen(dp::transport_example_), 32u);
  EXPECT_EQ(std::strlen(dp::tcp_example_), 362u);
  EXPECT_EQ(std::strlen(dp::rtu_example_), 439u);
  // Each example fits itself with the transport it names.
  for (const char* example : {dp::tcp_example_, dp::rtu_example_}) {
    Variant document = Parse(example);
    // The comparison is between pointers, not texts, which is enough because the loop takes its
    // values from these same two names. The transport must be set to an allowed name, or
    // validation would stop before using the example.
    Device(document)["transport"] = example == dp::tcp_example_ ? dp::TCP_ : dp::RTU_;
    EXPECT_EQ(FailureOf(Params(document)), "<valid>");
  }
}

}  // namespace
