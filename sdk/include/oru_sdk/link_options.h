#pragma once
// Settings of a link process: defaults, the JSON configuration file and the command
// line, which overrides the file setting by setting.
//
// Configuration file keys and command-line options name the same settings: the key
// "data_folder" is the option --data-folder, and so on. Access tokens are read from the
// configuration file only, so that no secret shows in the process list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <oru_sdk/types.h>
#include <oru_sdk/variant.h>

namespace zelko {
namespace oru_sdk {

struct LinkOptions {
  // Read from the working directory when --config is not given and the file exists.
  static constexpr const char* kDefaultConfigFile = "link_config.json";
  static constexpr const char* kDefaultDataFolder = "link_data";
  static constexpr const char* kDefaultAccessAddress = "127.0.0.1";
  static constexpr std::uint16_t kDefaultAccessPort = 8180;
  static constexpr std::chrono::milliseconds kDefaultInvokeTimeout{30000};
  static constexpr std::size_t kDefaultAccessBodyLimit = std::size_t{64} << 20;

  std::string config_file;  // the configuration file read; "" when none was
  std::string data_folder = kDefaultDataFolder;
  std::string access_address = kDefaultAccessAddress;
  std::uint16_t access_port = kDefaultAccessPort;
  LogLevel log_level = LogLevel::Info;
  DebugLevel debug_level = DebugLevel::Off;
  std::string log_file;  // "" writes the log to the error stream
  std::chrono::milliseconds invoke_timeout = kDefaultInvokeTimeout;
  // The largest request body the access interface takes, in bytes.
  std::size_t access_body_limit = kDefaultAccessBodyLimit;
  // Bearer token -> permission level. Empty: the data folder's token file is used.
  std::map<std::string, PermissionLevel> tokens;
};

// The command line as given, before the configuration file is read.
struct CommandLine {
  enum class Request { Run, Help, Version };
  Request request = Request::Run;
  std::string config_path;  // --config; "" when absent
  // Settings given as options: configuration key and the option's text, in order.
  std::vector<std::pair<std::string, std::string>> settings;
};

// Accepts "--option value" and "--option=value". Throws std::invalid_argument on an
// unknown option, a missing value or a stray argument.
CommandLine parse_command_line(int argc, const char* const argv[]);

// The --help text.
std::string usage_text(const std::string& program, const std::string& link_name);

// Supplies the settings of the configuration file as a map of its members.
class ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  // `explicit_path` is the --config path ("" when absent). Sets `source` to the file
  // read ("" when none). Throws std::runtime_error naming the file when it cannot be
  // read or does not hold a JSON object.
  virtual VariantMap load(const std::string& explicit_path, std::string& source) = 0;
};

// Reads the configuration from a JSON file: the --config path, which must exist, or
// else `default_file` in the working directory when it exists.
class FileConfigLoader : public ConfigLoader {
 public:
  explicit FileConfigLoader(std::string default_file = LinkOptions::kDefaultConfigFile);
  VariantMap load(const std::string& explicit_path, std::string& source) override;

 private:
  std::string default_file_;
};

// Defaults, then the configuration's settings, then the command line's. Throws
// std::runtime_error with a text naming the setting and where it came from.
LinkOptions make_link_options(const CommandLine& command_line, ConfigLoader& loader);

}  // namespace oru_sdk
}  // namespace zelko
