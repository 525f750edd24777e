#pragma once
// The bodies of the link's add actions as a client sends them over the access
// interface: every parameter of the action, as a caller must give it (an invocation
// passes the parameters as sent). The README's walk-through keeps its own literal
// bodies, since it shows exactly what a user types.

#include <string>

namespace link_test {

// "addipconnection": a TCP line to 127.0.0.1:`port`.
inline std::string IpConnectionBody(const std::string& name, int port, int timeoutMs = 500, int retries = 2,
                                    const std::string& multipleWrites = "AS_APPROPRIATE") {
  return R"({"name": ")" + name + R"(", "host": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "transport": "TCP", "Timeout": )" + std::to_string(timeoutMs) + R"(, "retries": )" +
         std::to_string(retries) +
         R"(, "maxReadBits": 2000, "maxReadRegisterCount": 125, "maxWriteRegisterCount": 120,)"
         R"( "useMultipleWritesOnly": ")" +
         multipleWrites + R"("})";
}

// "adddevice".
inline std::string DeviceBody(const std::string& name, int slaveId, int intervalMs, bool batch = true) {
  return R"({"name": ")" + name + R"(", "slaveId": )" + std::to_string(slaveId) + R"j(, "pollingInterval(ms)": )j" +
         std::to_string(intervalMs) + R"(, "zeroOnFailedPoll": false, "useBatchPolling": )" +
         (batch ? "true" : "false") + R"(, "contiguousBatchRequestsOnly": false})";
}

// "addpoint": an unscaled holding-register point.
inline std::string HoldingPointBody(const std::string& name, int offset, int registers, const std::string& dataType,
                                    bool writable) {
  return R"({"name": ")" + name + R"(", "type": "HOLDING", "offset": )" + std::to_string(offset) +
         R"(, "numberOfRegisters": )" + std::to_string(registers) + R"(, "dataType": ")" + dataType +
         R"(", "bit": -1, "scaling": 1, "scalingOffset": 0, "isWritable": )" + (writable ? "true" : "false") + "}";
}

}  // namespace link_test
