#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <oru_sdk/error.h>
#include <oru_sdk/node_path.h>
#include <oru_sdk/variant.h>

#include "model/lock_hold.h"
#include "model/modbus_connection.h"
#include "model/modbus_error_code.h"
#include "model/modbus_mgr.h"
#include "model/modbus_util.h"

using zelko::oru_sdk::NodePath;
using zelko::oru_sdk::VariantBase;
using zelko::oru_sdk::VariantMap;

namespace {
// Expected failure text for the key "name". The two blanks before the bracket and the one at the
// end belong to the text, so several failures can be joined without a separator.
const std::string kAnalyzeName = "Failed to analyze param(s)  [name] ";
}

TEST(ModbusUtilTest, TrimRemovesBlanksOnly) {
  // The tab case shows that only the space character is trimmed, and "a b" that inner blanks stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  pump 1  ", "pump 1"}, {"   ", ""}, {"", ""}, {"\tx\t", "\tx\t"}, {" a b ", "a b"}, {"x", "x"}};
  // The pair is copied, because Tavlox_TrimString changes its argument in place and the table is
  // const.
  for (auto [in, out] : cases) {
    Tavlox_TrimString(in);
    EXPECT_EQ(in, out);
  }
}

TEST(ModbusUtilTest, TextParameter) {
  const VariantBase params(VariantMap{{"name", "  pump 1  "},
                                      {"blank", "   "},
                                      {"slash", "a/b"},
                                      {"number", 5},
                                      {"other", " x "}});
  // err starts with text so that the check after the call shows a successful read leaves it alone.
  std::string out, err = "keep ";
  // The third argument is 0 for a mandatory parameter and 1 for an optional one. A failed
  // mandatory read gives -1, a failed optional one gives 0.
  EXPECT_EQ(Tavlox_AnalyzeParamStr(params, "name", 0, out, err), 0);
  EXPECT_EQ(out, "pump 1");
  EXPECT_EQ(err, "keep ");

  // Blanks alone and a wrong tag read as empty; mandatory ones append the failure text.
  err.clear();
  EXPECT_EQ(Tavlox_AnalyzeParamStr(params, "blank", 0, out, err), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Failed to analyze param(s)  [blank] ");
  // The old value has to vanish below: the text reader empties out even when an optional parameter
  // is unusable and the call returns 0.
  out = "stale";
  EXPECT_EQ(Tavlox_AnalyzeParamStr(params, "number", 1, out, err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Tavlox_AnalyzeParamStr(params, "missing", 1, out, err), 0);
  EXPECT_EQ(err, "Failed to analyze param(s)  [blank] ");

  // "/" in the name replaces err, keeps the value and fails only a mandatory name.
  const VariantBase named(VariantMap{{"name", "a/b"}});
  // Only "earlier " is lost here. The slash message takes its place first and the usual failure
  // text is appended after it, so both appear in the result.
  err = "earlier ";
  EXPECT_EQ(Tavlox_AnalyzeParamStr(named, "name", 0, out, err), -1);
  EXPECT_EQ(out, "a/b");
  EXPECT_EQ(err, "Can not use \"/\" character in name - " + kAnalyzeName);
  // An optional name returns 0 and still leaves a message in err, so a caller has to judge by the
  // return value and not by an empty err.
  err.clear();
  EXPECT_EQ(Tavlox_AnalyzeParamStr(named, "name", 1, out, err), 0);
  EXPECT_EQ(err, "Can not use \"/\" character in name - ");
  // Another key may hold "/".
  EXPECT_EQ(Tavlox_AnalyzeParamStr(params, "slash", 0, out, err), 0);
  EXPECT_EQ(out, "a/b");
}

TEST(ModbusUtilTest, NumberAndFlagParametersReplaceErr) {
  // The value 4294967295 does not fit a signed 32-bit integer, so it shows that the number reader
  // keeps large unsigned values. "digits" holds text that merely looks like a number.
  const VariantBase params(VariantMap{{"port", 502},
                                      {"big", 4294967295u},
                                      {"neg", -3},
                                      {"ratio", 0.25},
                                      {"digits", "502"},
                                      {"flag", true},
                                      {"off", false}});
  double number = 7;
  std::string err;
  EXPECT_EQ(Tavlox_AnalyzeParamNum(params, "port", 0, number, err), 0);
  // Exact comparison of doubles works here because 502, 4294967295, -3 and 0.25 all have an exact
  // binary form.
  EXPECT_EQ(number, 502.0);
  EXPECT_EQ(Tavlox_AnalyzeParamNum(params, "big", 0, number, err), 0);
  EXPECT_EQ(number, 4294967295.0);
  EXPECT_EQ(Tavlox_AnalyzeParamNum(params, "neg", 0, number, err), 0);
  EXPECT_EQ(number, -3.0);
  EXPECT_EQ(Tavlox_AnalyzeParamNum(params, "ratio", 0, number, err), 0);
  EXPECT_EQ(number, 0.25);
  EXPECT_TRUE(err.empty());

  // Unlike the text reader, which appends, the number reader overwrites err on failure, so
  // "earlier " must be gone afterwards.
  err = "earlier ";
  EXPECT_EQ(Tavlox_AnalyzeParamNum(params, "digits", 0, number, err), -1);
  EXPECT_EQ(number, 0.25);  // unchanged
  EXPECT_EQ(err, "Failed to analyze param(s)  [digits] ");
  EXPECT_EQ(Tavlox_AnalyzeParamNum(params, "missing", 1, number, err), 0);

  // 9 is neither 0 nor 1, so the checks can tell a written flag from an untouched one.
  unsigned char flag = 9;
  EXPECT_EQ(Tavlox_AnalyzeParamBool(params, "flag", 0, flag, err), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(Tavlox_AnalyzeParamBool(params, "off", 0, flag, err), 0);
  EXPECT_EQ(flag, 0);
  flag = 9;
  // The number 502 is not converted to true. The read fails, and flag keeps its 9.
  EXPECT_EQ(Tavlox_AnalyzeParamBool(params, "port", 0, flag, err), -1);
  EXPECT_EQ(flag, 9);
  EXPECT_EQ(err, "Failed to analyze param(s)  [port] ");
  EXPECT_EQ(Tavlox_AnalyzeParamBool(params, "port", 1, flag, err), 0);
}

TEST(ModbusUtilTest, SeveralParametersInARow) {
  const VariantBase params(VariantMap{{"name", "a/b"}});
  std::string out, err;
  double number = 0;
  // The order of these calls decides the text. The second text read appends its failure to the
  // first one's, and the number read further down then discards both.
  Tavlox_AnalyzeParamStr(params, "name", 0, out, err);
  Tavlox_AnalyzeParamStr(params, "host", 0, out, err);
  EXPECT_EQ(err, "Can not use \"/\" character in name - " + kAnalyzeName +
                     "Failed to analyze param(s)  [host] ");
  Tavlox_AnalyzeParamNum(params, "port", 0, number, err);
  EXPECT_EQ(err, "Failed to analyze param(s)  [port] ");
}

TEST(ModbusUtilTest, ParameterMapThatIsNotAMapThrows) {
  // A string in place of the map is an error of the call itself, so the readers throw even though
  // the parameters below are optional.
  const VariantBase notAMap("text");
  std::string out, err;
  double number = 0;
  unsigned char flag = 0;
  // Each pass runs one reader inside its own try block, so an exception from one does not keep the
  // others from being tested.
  for (int which = 0; which < 3; ++which) {
    try {
      if (which == 0) Tavlox_AnalyzeParamStr(notAMap, "name", 1, out, err);
      if (which == 1) Tavlox_AnalyzeParamNum(notAMap, "port", 1, number, err);
      if (which == 2) Tavlox_AnalyzeParamBool(notAMap, "flag", 1, flag, err);
      ADD_FAILURE() << "no exception from reader " << which;
    } catch (const zelko::oru_sdk::exception& e) {
      EXPECT_EQ(e.code().value(), 9013);
      EXPECT_EQ(e.text(), "not a map");
    }
  }
}

TEST(ModbusUtilTest, Quotation) {
  // A leading "$" marks a key, which gets a colon after the closing quote. Other text is quoted as
  // a value without one.
  EXPECT_EQ(Tavlox_MakeQuotation2String("$name"), "\"$name\":");
  EXPECT_EQ(Tavlox_MakeQuotation2String("plain"), "\"plain\"");
  EXPECT_EQ(Tavlox_MakeQuotation2String(""), "\"\"");
  // The quote and the backslash are escaped, the slash is not.
  EXPECT_EQ(Tavlox_MakeQuotation2String("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(Tavlox_MakeQuotation2String(std::string("\n\r\t\b\f\x01", 6)), "\"\\n\\r\\t\\b\\f\\u0001\"");
  EXPECT_EQ(Tavlox_MakeQuotation2String("h\xc3\xa9"), "\"h\xc3\xa9\"");  // UTF-8 stays as it is
}

TEST(ModbusUtilTest, SerializeConfig) {
  VariantMap connection{{"$$$isit", "ipConn"}, {"$host", "10.0.0.5"}, {"$port", 502u}};
  // The serializer appends to out and adds no braces, so the caller opens and closes the object.
  std::string out = "{";
  // With 0 as the last argument the output starts with "$name", taken from the last path segment,
  // here "line1". With 1, as in the next call, the name is left out.
  EXPECT_EQ(Tavlox_SerializeConfig("/line1", &connection, out, 0), 0);
  EXPECT_EQ(out, "{\"$name\":\"line1\", \"$nodeType\":\"ipConn\", \"$host\":\"10.0.0.5\", \"$port\":502");

  VariantMap action{{"$$$isit", "action"}};
  out.clear();
  EXPECT_EQ(Tavlox_SerializeConfig("/a/b", &action, out, 1), 0);
  // The node kind "action" is written as "unknown", while "ipConn" and "dev" pass through as they
  // are.
  EXPECT_EQ(out, "\"$nodeType\":\"unknown\"");

  // "$isWritable" changes both its key and its value: true becomes "$writable":"write", false
  // becomes "$writable":false. The "$unit" text starts with "$" but gets no colon, so the key rule
  // of Tavlox_MakeQuotation2String does not reach values.
  VariantMap point{{"$isWritable", true},  {"$scaling", 0.5},          {"$offset", -4},
                   {"$flag", false},        {"$unit", "$dollar \"q\""}, {"$null", VariantBase()},
                   {"$map", VariantMap{}}, {"$$$isit", "dev"}};
  out.clear();
  EXPECT_EQ(Tavlox_SerializeConfig("/c/d/p", &point, out, 1), 0);
  // Key order is byte order: "$$$isit" < "$flag" < "$isWritable" < "$map" < ...
  EXPECT_EQ(out,
            "\"$nodeType\":\"dev\", \"$flag\":false, \"$writable\":\"write\", \"$map\":, \"$null\":, "
            "\"$offset\":-4, \"$scaling\":0.500000, \"$unit\":\"$dollar \\\"q\\\"\"");

  VariantMap readOnly{{"$isWritable", false}};
  out.clear();
  Tavlox_SerializeConfig("/c/d/p", &readOnly, out, 0);
  EXPECT_EQ(out, "\"$name\":\"p\", \"$writable\":false");

  // An empty path and a null map are refused before anything is appended, so out still holds "x".
  out = "x";
  EXPECT_EQ(Tavlox_SerializeConfig("", &connection, out, 0), -1);
  EXPECT_EQ(Tavlox_SerializeConfig("/line1", nullptr, out, 0), -1);
  EXPECT_EQ(out, "x");
}

TEST(ModbusUtilTest, UtcTimeText) {
  struct timeval tv;
  tv.tv_sec = 1709294400;  // 2024-03-01T12:00:00Z
  // Microseconds are cut down to milliseconds, not rounded: 5999 / 1000 gives 5, padded to "005",
  // where rounding would give "006".
  tv.tv_usec = 5999;
  char buf[64];
  ASSERT_EQ(modbus_util_internal::FormatUtcTimeStr(tv, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "2024-03-01T12:00:00.005Z");
  // Rounding 999999 up would give 1000 ms and carry into the next second. Cutting keeps it at 999.
  tv.tv_usec = 999999;
  ASSERT_EQ(modbus_util_internal::FormatUtcTimeStr(tv, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "2024-03-01T12:00:00.999Z");

  // Room for the 10 characters of the date and the terminator. A text that is cut short still
  // counts as success.
  char small[11];
  ASSERT_EQ(modbus_util_internal::FormatUtcTimeStr(tv, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "2024-03-01");  // truncated, still terminated
  // With size 0 there is no room even for the terminator, so the call fails.
  EXPECT_EQ(GetUtcTimeStr(buf, 0), -1);

  ASSERT_EQ(GetUtcTimeStr(buf, sizeof(buf)), 0);
  // 10 characters of date, "T", 8 of time, a dot, 3 digits of milliseconds and "Z" make 24.
  EXPECT_EQ(std::string(buf).size(), 24u);
  EXPECT_EQ(buf[10], 'T');
  EXPECT_EQ(buf[23], 'Z');
}

TEST(ModbusUtilTest, TickCountFollowsTheRealTimeClock) {
  // Milliseconds of the real-time clock itself: time() reads a coarser copy of it, which
  // can lag the clock by a scheduler tick.
  const auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  };
  const uint64_t before = now();
  const uint64_t tick = GetTickCount();
  const uint64_t after = now();
  EXPECT_GE(tick, before);
  EXPECT_LE(tick, after);
}

TEST(ModbusUtilTest, GuidShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    _Tavlox_Guid guid;
    ASSERT_EQ(Tavlox_Guid_Create(&guid), &guid);
    char buf[255];
    ASSERT_EQ(Tavlox_GetStrFromGuid(&guid, buf, sizeof(buf)), buf);
    const std::string text = buf;
    ASSERT_EQ(text.size(), 36u);
    for (size_t pos = 0; pos < text.size(); ++pos) {
      // The text has groups of 8, 4, 4, 4 and 12 digits, which puts the dashes at these four
      // positions.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(text[pos], '-');
      } else {
        // isxdigit accepts capitals too, so they are excluded separately. The cast is needed
        // because a negative char is not a valid argument for these functions.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[pos])) && !std::isupper(text[pos])) << text;
      }
    }
    // A random GUID carries its version, 4, in the first digit of the third group. The next group
    // starts with the variant bits 10, which leaves only 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);

  // The text shows that a rejected call, with a null GUID or a zero size, writes nothing to the
  // buffer.
  char buf[8] = "keep";
  _Tavlox_Guid guid{};
  EXPECT_EQ(Tavlox_GetStrFromGuid(nullptr, buf, sizeof(buf)), nullptr);
  EXPECT_EQ(Tavlox_GetStrFromGuid(&guid, buf, 0), nullptr);
  EXPECT_STREQ(buf, "keep");
}

namespace {

// A folder of links named like serial devices to pseudo-terminals.
class ModbusSerialScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/model_serial_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The links go first, because rmdir removes only an empty folder. unlink takes away the link
    // and not the terminal behind it.
    for (const auto& name : links_) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
    for (const auto& entry : ptys_) {
      close(entry.second.master);
      close(entry.second.slave);
    }
  }
  // Links `name` to a new pseudo-terminal; `refuse`: its line discipline rejects writes.
  void AddPty(const std::string& name, bool refuse) {
    Pty pty;
    char slaveName[128];
    ASSERT_EQ(openpty(&pty.master, &pty.slave, slaveName, nullptr, nullptr), 0);
    std::string target = slaveName;
    if (refuse) {
      int nullDiscipline = 27;  // N_NULL: every write fails
      // If the kernel does not accept the discipline, the link leads to /dev/full instead. The
      // pseudo-terminal is still recorded below, so TearDown closes its descriptors either way.
      if (ioctl(pty.slave, TIOCSETD, &nullDiscipline) != 0) target = "/dev/full";  // write: ENOSPC
    }
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + name).c_str()), 0);
    links_.push_back(name);
    ptys_[name] = pty;
  }
  // True when the probe byte reached the pseudo-terminal behind `name`.
  bool GotProbe(const std::string& name) {
    // The timeout of 0 means that only a byte already delivered counts, so call this after the
    // scan has returned. A name never added gets descriptors of -1, which poll ignores, and the
    // answer is false.
    struct pollfd p{ptys_[name].master, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char c = 0;
    // Reading takes the byte out of the terminal, so a later true needs a new probe.
    return read(ptys_[name].master, &c, 1) == 1 && c == 'X';
  }
  // Returns the names unsorted, just as readdir delivers them, "." and ".." included. The port
  // list follows the same order, so an expected list has to be built from it.
  std::vector<std::string> DirectoryOrder() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (const dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  // The count also includes ".", ".." and the descriptor that opendir itself uses. This surplus is
  // the same on each call, so only differences between two counts have a meaning.
  static int OpenFileCount() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++count;
    closedir(d);
    return count;
  }

  struct Pty {
    int master = -1;
    int slave = -1;
  };
  std::string dir_;
  std::vector<std::string> links_;
  std::map<std::string, Pty> ptys_;
};

}  // namespace

TEST_F(ModbusSerialScanTest, ProbesTtySAndTtyUSBOnlyAndSkipsRefusingPorts) {
  AddPty("ttyS0", false);
  AddPty("ttyUSB1", false);
  AddPty("ttyACM0", false);
  // The old text must be gone after a scan that finds ports: the list is replaced, not extended.
  std::string ports = "old", msg;
  ASSERT_EQ(modbus_util_internal::ScanSerialPorts(dir_, ports, msg), 2);
  std::string expected;
  for (const auto& name : DirectoryOrder()) {
    if (name == "ttyS0" || name == "ttyUSB1") expected += (expected.empty() ? "" : ",") + dir_ + "/" + name;
  }
  EXPECT_EQ(ports, expected);
  EXPECT_EQ(msg, "Found 2 serial port(s)");
  EXPECT_TRUE(GotProbe("ttyS0"));
  EXPECT_TRUE(GotProbe("ttyUSB1"));
  EXPECT_FALSE(GotProbe("ttyACM0"));
}

TEST_F(ModbusSerialScanTest, PortsOfTheLinksOwnLinesAreListedWithoutAProbe) {
  AddPty("ttyS0", false);
  AddPty("ttyUSB1", false);
  // One connection names the link itself, the other the terminal behind a link.
  char target[256] = {0};
  ASSERT_GT(readlink((dir_ + "/ttyUSB1").c_str(), target, sizeof target - 1), 0);
  const std::vector<std::pair<std::string, std::string>> lines = {{"/s0", dir_ + "/ttyS0"}, {"/s1", target}};
  std::string err;
  for (const auto& line : lines) {
    _MODBUS_LINK_SERIAL serial;
    serial.commPortId = line.second;
    auto connection = std::make_shared<Connection>(MODBUS_CONNECT_TYPE_SERIAL, serial);
    connection->SetSerialConnectionInfo(serial);
    connection->SetNodePath2Connection(zelko::oru_sdk::NodePath(line.first));
    GlobalMutex4ConnectionHold hold;
    ASSERT_EQ(InsertConnection2GlobalMap(connection, err), 0) << err;
  }
  std::string ports, msg;
  EXPECT_EQ(modbus_util_internal::ScanSerialPorts(dir_, ports, msg), 2);
  EXPECT_NE(ports.find(dir_ + "/ttyS0"), std::string::npos);
  EXPECT_NE(ports.find(dir_ + "/ttyUSB1"), std::string::npos);
  EXPECT_FALSE(GotProbe("ttyS0"));
  EXPECT_FALSE(GotProbe("ttyUSB1"));
  for (const auto& line : lines) {
    EXPECT_EQ(DeleteConnection2GlobalMap(zelko::oru_sdk::NodePath(line.first), err), 0) << err;
  }
  // Without the connections both are probed again.
  EXPECT_EQ(modbus_util_internal::ScanSerialPorts(dir_, ports, msg), 2);
  EXPECT_TRUE(GotProbe("ttyS0"));
  EXPECT_TRUE(GotProbe("ttyUSB1"));
}

TEST_F(ModbusSerialScanTest, RefusedProbeIsNotListedAndNothingStaysOpen) {
  AddPty("ttyS0", true);
  AddPty("ttyUSB1", false);
  AddPty("ttyACM0", false);
  // Counted after the terminals are opened, so that their descriptors appear in both counts.
  const int openBefore = OpenFileCount();
  std::string ports, msg;
  // Repeating the scan makes a descriptor lost per pass add up, and shows that a refusing port is
  // left out each time.
  for (int scan = 0; scan < 5; ++scan) {
    ASSERT_EQ(modbus_util_internal::ScanSerialPorts(dir_, ports, msg), 1);
    EXPECT_EQ(ports, dir_ + "/ttyUSB1");
  }
  EXPECT_EQ(OpenFileCount(), openBefore);
}

TEST_F(ModbusSerialScanTest, NoUsablePortLeavesPortsAlone) {
  AddPty("ttyUSB0", true);
  AddPty("ttyACM0", false);
  std::string ports = "unchanged", msg;
  // Finding nothing is no error: the result is 0 and msg is set, but ports keeps its old text.
  // Callers must look at the result before they use ports.
  EXPECT_EQ(modbus_util_internal::ScanSerialPorts(dir_, ports, msg), 0);
  EXPECT_EQ(ports, "unchanged");
  EXPECT_EQ(msg, "Found 0 serial port(s)");
}

TEST(ModbusUtilTest, SerialScanOfAMissingFolder) {
  std::string ports = "unchanged", msg;
  // A folder that cannot be opened gives -1, which sets it apart from an existing folder without
  // usable ports.
  EXPECT_EQ(modbus_util_internal::ScanSerialPorts("/nonexistent/model", ports, msg), -1);
  EXPECT_EQ(ports, "unchanged");
  EXPECT_EQ(msg, "Failed to open /nonexistent/model directory");
}

TEST(ModbusUtilTest, Ipv4Lookup) {
  try {
    get_ipv4_by_name("");
    ADD_FAILURE() << "no exception";
  } catch (const zelko::oru_sdk::exception& e) {
    // Comparing whole error codes checks the category as well as the number 6.
    EXPECT_EQ(e.code(), std::error_code(6, modbus::modbus_error_category()));
    EXPECT_EQ(e.text(), "Can not resolve host name: host name is empty");
    // what() puts "Util: " before the message, text() returns it without the prefix.
    EXPECT_EQ(std::string(e.what()), "Util: Can not resolve host name: host name is empty");
  }
  EXPECT_EQ(get_ipv4_by_name("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(get_ipv4_by_name("10.20.30.40"), "10.20.30.40");
  // A host may also know this name as an IPv6 address, but the lookup has to return the IPv4 one.
  EXPECT_EQ(get_ipv4_by_name("localhost"), "127.0.0.1");
  try {
    // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
    // network.
    get_ipv4_by_name("no-such-host.invalid");
    ADD_FAILURE() << "no exception";
  } catch (const zelko::oru_sdk::exception& e) {
    // The reason in the brackets comes from the system and can vary, so only the start and the
    // closing bracket are checked. rfind with position 0 tests for a prefix.
    EXPECT_EQ(e.text().rfind("Can not resolve host name no-such-host.invalid (", 0), 0u) << e.text();
    EXPECT_EQ(e.text().back(), ')');
  }
}
