/*
 * Collects the helpers of the device model: reading action parameters, writing node configuration
 * as JSON text, time stamps, GUIDs, serial port scans and host name lookup. The parameter readers
 * share one lookup and report failure through a return code and an error text, whereas the host
 * lookup throws an SDK exception. The serializer builds on the quoting helpers and on the node
 * kind conversions of the type module. Shared state is limited to the random generator and the
 * scan folder, each guarded by its own mutex.
 */
#include "model/modbus_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <oru_sdk/error.h>
#include <oru_sdk/logger.h>

#include "model/modbus_connection.h"
#include "model/modbus_const.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "model/modbus_type.h"

using zelko::oru_sdk::VariantBase;
using zelko::oru_sdk::VariantMap;
using zelko::oru_sdk::VariantType;

// Removes blanks at both ends in place; tabs and line breaks stay. For "  a b " the first kept
// index is 2 and the last is 4, so 3 characters remain: "a b".
void Tavlox_TrimString(std::string& str) {
  const auto first = str.find_first_not_of(' ');
  // Covers the empty text and a text of blanks only. Without this exit substr would get npos as
  // its start and throw.
  if (first == std::string::npos) {
    str.clear();
    return;
  }
  const auto last = str.find_last_not_of(' ');
  str = str.substr(first, last - first + 1);
}

namespace {

// Gives null for an absent key. The exception for params that are no map is not caught by the
// Analyze functions, so it reaches their callers.
const VariantBase* FindParam(const VariantBase& params, const std::string& key) {
  const VariantMap& map = params.get_map();  // throws "not a map"
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string AnalyzeFailureText(const std::string& key) {
  return MODBUS_ERRMSG_UTIL_FAILED_TO_ANALYZE + " [" + key + "] ";
}

}  // namespace

// Reads and trims a text parameter. A value of another type or one that is blank counts as
// missing: a required parameter then gives -1, an optional one 0. In both cases out ends up empty,
// so an earlier content does not survive as a default.
int Tavlox_AnalyzeParamStr(const VariantBase& params, const std::string& key,
                           unsigned char optional, std::string& out, std::string& err) {
  const VariantBase* value = FindParam(params, key);
  bool usable = false;
  if (value == nullptr || !value->is_string()) {
    out.clear();
  } else {
    out = value->get_string();
    Tavlox_TrimString(out);
    if (!out.empty()) {
      usable = true;
      // Only the key "name" is restricted, since "/" would clash with its use as a separator in
      // node paths.
      if (key == "name" && out.find('/') != std::string::npos) {
        err = "Can not use \"/\" character in name - ";
        usable = false;
      }
    }
  }
  if (usable || optional) return 0;
  // Appends rather than assigns, so that the message about "/" stays in front of the failure text
  // for a required name.
  err += AnalyzeFailureText(key);
  return -1;
}

// Accepts the three numeric variants and widens them to double; integers beyond 2^53 may be
// rounded. A text such as "5" is not converted and counts as missing. Unlike the string reader,
// this leaves out untouched when nothing usable is found, so a caller can preset a default for an
// optional parameter.
int Tavlox_AnalyzeParamNum(const VariantBase& params, const std::string& key,
                           unsigned char optional, double& out, std::string& err) {
  const VariantBase* value = FindParam(params, key);
  if (value != nullptr) {
    switch (value->get_type()) {
      case VariantType::Int:
        out = static_cast<double>(value->get_int());
        return 0;
      case VariantType::UInt:
        out = static_cast<double>(value->get_uint());
        return 0;
      case VariantType::Double:
        out = value->get_double();
        return 0;
      default:
        break;
    }
  }
  if (optional) return 0;
  err = AnalyzeFailureText(key);
  return -1;
}

// Keeps out unchanged when the value is missing or not a bool, as Tavlox_AnalyzeParamNum does, so
// a preset default survives for an optional parameter.
int Tavlox_AnalyzeParamBool(const VariantBase& params, const std::string& key,
                            unsigned char optional, unsigned char& out, std::string& err) {
  const VariantBase* value = FindParam(params, key);
  if (value != nullptr && value->is_bool()) {
    out = value->get_bool() ? 1 : 0;
    return 0;
  }
  if (optional) return 0;
  err = AnalyzeFailureText(key);
  return -1;
}

namespace {

// The JSON string of a text (RFC 8259 escapes), without a member colon.
std::string QuoteJson(const std::string& str) {
  std::string quoted;
  // Room for the two quotes and for the colon that Tavlox_MakeQuotation2String may add; escapes
  // can still make the string grow.
  quoted.reserve(str.size() + 3);
  quoted += '"';
  for (const char c : str) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          quoted += esc;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

// A leading "$" marks a member name and adds the colon: $host gives "$host": while host gives
// "host" alone. Use QuoteJson for values, which may begin with "$" too.
std::string Tavlox_MakeQuotation2String(const std::string& str) {
  std::string quoted = QuoteJson(str);
  if (!str.empty() && str[0] == '$') quoted += ':';
  return quoted;
}

// Appends the members to out without enclosing braces, so the caller supplies those. An empty path
// or a null cfg gives -1 before anything is appended. The path serves only for the "$name" member.
int Tavlox_SerializeConfig(const zelko::oru_sdk::NodePath& path, const VariantMap* cfg,
                           std::string& out, unsigned char noName) {
  if (path.empty() || cfg == nullptr) return -1;
  if (!noName) {
    out += Tavlox_MakeQuotation2String("$name");
    out += QuoteJson(path.get_name());
  }
  bool first = true;
  for (const auto& entry : *cfg) {
    // With a name written, each entry needs a separator before it. Without one the first entry
    // must go without, or the text would begin with a comma.
    if (!(noName && first)) out += ", ";
    first = false;
    const std::string& key = entry.first;
    const VariantBase& value = entry.second;
    // The stored kind passes through the import and export tables, which normalises older texts:
    // "serialDev" is written as "dev", and a kind outside the import table as "unknown".
    if (key == "$$$isit") {
      out += Tavlox_MakeQuotation2String("$nodeType");
      out += QuoteJson(GetNodeTypeStrFromIsItNode(GetIsItNodeFromNodeType(value.get_string())));
      continue;
    }
    // Exported under another name and form: true becomes the text "write", false the bare word
    // false.
    if (key == "$isWritable") {
      out += Tavlox_MakeQuotation2String("$writable");
      out += value.get_bool() ? QuoteJson("write") : std::string("false");
      continue;
    }
    out += Tavlox_MakeQuotation2String(key);
    // Used for the integer cases alone; a 64-bit integer takes at most 20 characters, sign
    // included.
    char number[64];
    switch (value.get_type()) {
      case VariantType::Bool:
        out += value.get_bool() ? "true" : "false";
        break;
      case VariantType::Int:
        std::snprintf(number, sizeof(number), "%" PRId64, value.get_int());
        out += number;
        break;
      case VariantType::UInt:
        std::snprintf(number, sizeof(number), "%" PRIu64, value.get_uint());
        out += number;
        break;
      case VariantType::Double: {
        // "%f" of a large double needs more than 64 characters.
        const int len = std::snprintf(nullptr, 0, "%f", value.get_double());
        // The measuring call returns the length without the terminating zero, hence the extra
        // character. "%f" writes six decimals, so 0.5 appears as 0.500000.
        std::vector<char> text(static_cast<size_t>(len) + 1);
        std::snprintf(text.data(), text.size(), "%f", value.get_double());
        out += text.data();
        break;
      }
      case VariantType::String:
        // A value is never a member name, so it takes no ":" even when it begins with "$".
        out += QuoteJson(value.get_string());
        break;
      default:
        break;  // null, map and array leave the member name without a value
    }
  }
  return 0;
}

// Writes UTC with milliseconds cut, not rounded: 0 s and 123999 us give
// "1970-01-01T00:00:00.123Z". That takes 25 bytes with the terminating zero; a smaller buffer
// receives a shortened text and the result is still 0.
int modbus_util_internal::FormatUtcTimeStr(const struct timeval& tv, char* buf, unsigned int size) {
  if (buf == nullptr || size == 0) return -1;
  struct tm utc;
  const time_t seconds = tv.tv_sec;
  // gmtime_r fills the local struct, so concurrent calls do not share the static buffer that
  // gmtime uses.
  if (gmtime_r(&seconds, &utc) == nullptr) return -1;
  char text[200];
  if (std::strftime(text, sizeof(text), "%FT%T", &utc) == 0) return -1;
  std::snprintf(buf, size, "%s.%03dZ", text, static_cast<int>(tv.tv_usec / 1000));
  return 0;
}

int GetUtcTimeStr(char* buf, unsigned int size) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  return modbus_util_internal::FormatUtcTimeStr(tv, buf, size);
}

// Milliseconds since the Unix epoch, taken from the wall clock, so setting the system time moves
// the value. For 12 s and 345678901 ns the result is 12345.
uint64_t GetTickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Fills the caller's structure and returns the same pointer, or null for null. The generator is
// shared by all calls and seeded by the first one.
_Tavlox_Guid* Tavlox_Guid_Create(_Tavlox_Guid* guid) {
  if (guid == nullptr) return nullptr;
  static std::mutex generatorMutex;
  static std::mt19937 generator;
  static int randbits = 0;  // 0 until the generator is seeded, 15 from then on

  uint32_t words[4];
  {
    // Held over both the seeding check and the draws, because the generator changes its state with
    // each number.
    std::lock_guard<std::mutex> lock(generatorMutex);
    if (randbits == 0) {
      randbits = 15;
      generator.seed(static_cast<uint32_t>(GetTickCount()));
    }
    for (uint32_t& word : words) {
      word = 0;
      for (int shift = 0; shift <= 2 * randbits; shift += randbits) {
        word |= static_cast<uint32_t>(generator()) << shift;
      }
    }
  }
  auto* bytes = reinterpret_cast<unsigned char*>(guid);
  std::memcpy(bytes + 12, &words[0], 4);
  std::memcpy(bytes + 8, &words[1], 4);
  std::memcpy(bytes + 4, &words[2], 4);
  std::memcpy(bytes + 0, &words[3], 4);
  // Sets the UUID variant and version bits, which must follow the copies or they would be
  // overwritten. 0xFF in Data4[0] becomes 0xBF, and 0xABCD in Data3 becomes 0x4BCD, marking
  // version 4.
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
  return guid;
}

// The full text has 36 characters and needs a buffer of 37 bytes. A smaller one gets a shortened,
// terminated text, and buf is returned all the same.
char* Tavlox_GetStrFromGuid(const _Tavlox_Guid* guid, char* buf, size_t size) {
  if (guid == nullptr || buf == nullptr || size == 0) return nullptr;
  std::snprintf(buf, size, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid->Data1), guid->Data2, guid->Data3, guid->Data4[0],
                guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5],
                guid->Data4[6], guid->Data4[7]);
  return buf;
}

namespace {

const char kDevFolder[] = "/dev";

// Never destroyed: a scan may still run on another thread while the process ends.
std::mutex& ScanFolderMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
// Callers must hold ScanFolderMutex while they use the reference.
std::string& ScanFolder() {
  static std::string* folder = new std::string(kDevFolder);
  return *folder;
}

// The canonical path of `path`, or `path` itself when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string text = real;
  free(real);
  return text;
}

// The ports that the link's serial connections use, as given and resolved.
std::set<std::string> PortsInUse() {
  std::set<std::string> ports;
  for (const auto& entry : GetConnectionMapFromGlobalMap()) {
    auto connection = entry.second;
    if (!connection || connection->GetConnectTypeFromConnection() != MODBUS_CONNECT_TYPE_SERIAL) continue;
    const std::string port = connection->GetSerialConnInfoFromConnection()->commPortId;
    ports.insert(port);
    ports.insert(RealPath(port));
  }
  return ports;
}

}  // namespace

// Replaces the folder that stands in for "/dev" in later scans; requests for other folders are not
// affected.
void modbus_util_internal::SetSerialScanFolder(const std::string& dir) {
  std::lock_guard<std::mutex> lock(ScanFolderMutex());
  ScanFolder() = dir;
}

// Returns the number of ports found and lists their paths separated by commas, or returns -1 if
// the folder cannot be opened. When none is found, ports keeps its previous content, so callers
// should go by the count.
int modbus_util_internal::ScanSerialPorts(const std::string& requested, std::string& ports,
                                          std::string& msg) {
  std::string dir = requested;
  if (dir == kDevFolder) {
    // The lock covers just the copy of the folder name, so a slow scan does not block
    // SetSerialScanFolder.
    std::lock_guard<std::mutex> lock(ScanFolderMutex());
    dir = ScanFolder();
  }
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) {
    msg = "Failed to open " + dir + " directory";
    return -1;
  }
  std::string found;
  int count = 0;
  // A port that a connection of the link uses is offered without a probe: the probe
  // byte would land in the middle of that line's traffic.
  const std::set<std::string> inUse = PortsInUse();
  while (const struct dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // Matches anywhere in the name, which also skips "." and "..".
    if (name.find("ttyS") == std::string::npos && name.find("ttyUSB") == std::string::npos) continue;
    const std::string path = dir + "/" + name;
    // The resolved path is compared too, since the entry itself may be a link to a port that a
    // connection names directly.
    if (inUse.count(path) != 0 || inUse.count(RealPath(path)) != 0) {
      if (count > 0) found += ",";
      found += path;
      ++count;
      continue;
    }
    // Without O_NONBLOCK the open of a serial line that waits for its carrier would never
    // return, and without O_NOCTTY a probe could make the port our controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    // A device node that opens may still have no working port behind it, so a port counts only if
    // it accepts one byte.
    const ssize_t written = write(fd, "X", 1);
    close(fd);
    if (written < 1) continue;
    if (count > 0) found += ",";
    found += path;
    ++count;
  }
  if (count > 0) ports = found;
  closedir(folder);
  msg = "Found " + std::to_string(count) + " serial port(s)";
  return count;
}

int CreateSerialPortString(std::string& ports, std::string& msg) {
  return modbus_util_internal::ScanSerialPorts(kDevFolder, ports, msg);
}

namespace {

// Marked noreturn so that the lookup below can treat each call as the end of its path.
[[noreturn]] void ThrowUtil(const std::string& text) {
  throw zelko::oru_sdk::exception(modbus::MODBUS_COMPONENT_UTIL, modbus::modbus_error_category(),
                                  text);
}

std::string ErrnoText(int code) {
  char text[256];
  // GNU strerror_r gives a pointer to the text (possibly a static one), not an int.
  const char* message = strerror_r(code, text, sizeof(text));
  return std::to_string(code) + ":" + message;
}

}  // namespace

// Returns the first IPv4 address in dotted form. Each failure, including an empty name, leaves as
// an exception, so a returned text is a converted address.
std::string get_ipv4_by_name(const std::string& host) {
  if (host.empty()) ThrowUtil("Can not resolve host name: host name is empty");

  struct hostent entry;
  struct hostent* result = nullptr;
  int resolverError = 0;
  // The resolver stores the data that result points to in this buffer, so it must stay alive and
  // unchanged until inet_ntop has run.
  std::vector<char> scratch(1024);
  // Cleared so that an old errno value is not reported as the cause when the lookup returns 0
  // without a result.
  errno = 0;
  int rc;
  // ERANGE means that the buffer is too small, so the lookup is repeated with 2048 bytes, then
  // 4096 and so on. Other results end the loop.
  while ((rc = gethostbyname_r(host.c_str(), &entry, scratch.data(), scratch.size(), &result,
                               &resolverError)) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (rc != 0 || result == nullptr) {
    const int code = rc != 0 ? rc : errno;
    std::string detail;
    if (code != 0) {
      detail = ErrnoText(code);
    } else {
      // errno says nothing for a name the resolver does not know: give its own error.
      detail = std::to_string(resolverError) + ":" + hstrerror(resolverError);
    }
    ThrowUtil("Can not resolve host name " + host + " (" + detail + ")");
  }
  // Checked before the conversion because inet_ntop reads 4 bytes from the first address when told
  // AF_INET.
  if (result->h_addrtype != AF_INET || result->h_length != 4 || result->h_addr_list[0] == nullptr) {
    ThrowUtil("Got no IPv4 address for " + host);
  }
  char address[16];
  errno = 0;
  if (inet_ntop(AF_INET, result->h_addr_list[0], address, sizeof(address)) == nullptr) {
    ThrowUtil("Can not convert IPv4 address of " + host +
              " from binary format to text form (" + ErrnoText(errno) + ")");
  }
  if (zelko::oru_sdk::will_debug_log(1)) {
    zelko::oru_sdk::log_debug_message(1, "modbus_util",
                                      "Got IPv4 address of host: " + host + ", IPv4=" + address);
  }
  return address;
}
