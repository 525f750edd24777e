// Command line, configuration file and their merge into LinkOptions.

#include <oru_sdk/link_options.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <oru_sdk/json.h>

#include "sdk/shell/file_io.h"

namespace zelko {
namespace oru_sdk {
namespace {

// One setting: its configuration key (the option is "--" + key with '-' for '_'), the
// text of its value in the usage and a description.
struct SettingDef {
  const char* key;
  const char* value_name;
  const char* description;
  bool command_line;  // false: configuration file only
};

const SettingDef kSettings[] = {
    {"data_folder", "PATH", "folder of the store, the lock and the token file (default: link_data)", true},
    {"access_address", "HOST", "address of the access interface (default: 127.0.0.1)", true},
    {"access_port", "PORT", "port of the access interface (default: 8180; 0: a free port, named in the log)", true},
    {"log_level", "LEVEL", "off, fatal, error, warn, info or debug, or 0 to 5 (default: info)", true},
    {"debug_level", "LEVEL", "debug lines from 1 (fewest) to 5 (most), 0 for none (default: 0)", true},
    {"log_file", "PATH", "append the log to this file (default: the error stream)", true},
    {"invoke_timeout_ms", "MS", "answer an action invocation with a timeout after MS ms (default: 30000)", true},
    {"access_body_limit_mb", "MB", "refuse request bodies larger than MB MiB, from 1 to 4096 (default: 64)", true},
    {"tokens", "", "access tokens: object of token -> permission level", false},
};

// The result points into the static table and stays valid; nullptr means an unknown key.
const SettingDef* find_setting(const std::string& key) {
  for (const auto& s : kSettings)
    if (key == s.key) return &s;
  return nullptr;
}

std::string option_name(const SettingDef& s) {
  std::string name = std::string("--") + s.key;
  for (auto& c : name)
    if (c == '_') c = '-';
  return name;
}

std::string lower(std::string s) {
  // std::tolower is undefined for most negative values, which a plain char can have, hence the
  // cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A whole number from a JSON number or from decimal text.
bool whole_number(const VariantBase& v, long long& out) {
  if (v.is_int() || v.is_uint()) {
    // An unsigned number above the largest long long does not fit `out`, so it is refused before
    // the conversion.
    if (v.is_uint() && v.get_uint() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      return false;
    out = v.get_int();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string& s = v.get_string();
  // Eighteen digits are at most 999999999999999999, below the long long limit of about 9.2e18, so
  // stoll cannot overflow. As only digits pass, "-1", "+5" and "1.5" are refused, while "007"
  // gives 7.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::stoll(s);
  return true;
}

// Both bounds are allowed values. `expected` becomes the whole error text; make_link_options adds
// which setting it concerns.
long long number_in(const VariantBase& v, long long lo, long long hi, const std::string& expected) {
  long long n = 0;
  if (!whole_number(v, n) || n < lo || n > hi) throw std::invalid_argument(expected);
  return n;
}

std::string text_of(const VariantBase& v) {
  if (!v.is_string() || v.get_string().empty()) throw std::invalid_argument("a non-empty text is expected");
  return v.get_string();
}

// The position of a name is its level, so "warn" gives 3 and the list must keep the order of
// LogLevel. Case does not matter. Text that is no name goes on to number_in, so "3" from the
// command line works as well.
LogLevel log_level_of(const VariantBase& v) {
  static const char* const names[] = {"off", "fatal", "error", "warn", "info", "debug"};
  if (v.is_string()) {
    const std::string name = lower(v.get_string());
    for (int i = 0; i < 6; ++i)
      if (name == names[i]) return static_cast<LogLevel>(i);
    if (name == "warning") return LogLevel::Warn;
  }
  return static_cast<LogLevel>(
      number_in(v, 0, 5, "off, fatal, error, warn, info, debug or a level from 0 to 5 is expected"));
}

// The search starts at 1, so "none" is not accepted: it falls through to number_in, which refuses
// it just as it refuses 0. Its entry keeps the other positions equal to their levels.
PermissionLevel permission_of(const VariantBase& v) {
  static const char* const names[] = {"none", "read", "write", "config", "admin"};
  if (v.is_string()) {
    const std::string name = lower(v.get_string());
    for (int i = 1; i < 5; ++i)
      if (name == names[i]) return static_cast<PermissionLevel>(i);
  }
  return static_cast<PermissionLevel>(
      number_in(v, 1, 4, "read, write, config, admin or a level from 1 to 4 is expected"));
}

void apply_setting(LinkOptions& o, const std::string& key, const VariantBase& v) {
  if (key == "data_folder") {
    o.data_folder = text_of(v);
  } else if (key == "access_address") {
    o.access_address = text_of(v);
  } else if (key == "access_port") {
    o.access_port = static_cast<std::uint16_t>(number_in(v, 0, 65535, "a port number from 0 to 65535 is expected"));
  } else if (key == "log_level") {
    o.log_level = log_level_of(v);
  } else if (key == "debug_level") {
    o.debug_level = static_cast<DebugLevel>(number_in(v, 0, 5, "a debug level from 0 to 5 is expected"));
  } else if (key == "log_file") {
    o.log_file = text_of(v);
  } else if (key == "invoke_timeout_ms") {
    o.invoke_timeout = std::chrono::milliseconds(
        number_in(v, 1, 24LL * 3600 * 1000, "a time in milliseconds from 1 to 86400000 is expected"));
  } else if (key == "access_body_limit_mb") {
    o.access_body_limit =
        static_cast<std::size_t>(number_in(v, 1, 4096, "a size in MiB from 1 to 4096 is expected")) << 20;
  } else if (key == "tokens") {
    if (!v.is_map()) throw std::invalid_argument("an object of token -> permission level is expected");
    o.tokens.clear();
    for (const auto& [token, level] : v.get_map()) {
      if (token.empty()) throw std::invalid_argument("a token must not be empty");
      try {
        o.tokens[token] = permission_of(level);
      } catch (const std::invalid_argument& e) {
        // The token itself is a secret: never part of an error text.
        throw std::invalid_argument(std::string("a token's level: ") + e.what());
      }
    }
  }
}

}  // namespace

// Checks only the form of the arguments and the option names. Values stay text until
// make_link_options, so "--access-port abc --help" still yields a Help request.
CommandLine parse_command_line(int argc, const char* const argv[]) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      cl.request = CommandLine::Request::Help;
      continue;
    }
    if (arg == "--version") {
      // Help wins over Version in either order. Scanning goes on after both, so a later unknown
      // option is still an error.
      if (cl.request == CommandLine::Request::Run) cl.request = CommandLine::Request::Version;
      continue;
    }
    if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument '" + arg + "' (see --help)");
    std::string name = arg;
    std::string value;
    bool has_value = false;
    // Split at the first '=', so "--log-file=a=b" gives the value "a=b".
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    std::string key;
    if (name == "--config") {
      key = "config";
    } else {
      // The tokens row is skipped here, which makes "--tokens" an unknown option.
      for (const auto& s : kSettings)
        if (s.command_line && name == option_name(s)) key = s.key;
    }
    if (key.empty()) throw std::invalid_argument("unknown option '" + name + "' (see --help)");
    if (!has_value) {
      if (i + 1 >= argc) throw std::invalid_argument("option '" + name + "' needs a value");
      // Moves `i` past the value, so that the loop does not read it as an option.
      value = argv[++i];
    }
    if (key == "config") {
      // FileConfigLoader::load takes an empty path as "use the default file", so an empty one is
      // refused here. Other empty values pass and are refused by apply_setting.
      if (value.empty()) throw std::invalid_argument("option '--config' needs a value");
      cl.config_path = value;
    } else {
      // Repeated options are kept in order; the last one wins when they are applied.
      cl.settings.emplace_back(key, value);
    }
  }
  return cl;
}

std::string usage_text(const std::string& program, const std::string& link_name) {
  std::ostringstream out;
  out << "Usage: " << program << " [options]\n"
      << "Runs the " << link_name << " link until SIGINT or SIGTERM.\n\n"
      << "Options:\n"
      << "  --config PATH             configuration file (JSON); default: " << LinkOptions::kDefaultConfigFile
      << " in the working directory, when present\n";
  for (const auto& s : kSettings) {
    if (!s.command_line) continue;
    std::string left = option_name(s) + " " + s.value_name;
    // Pads to 26 characters to line up the descriptions. "--access-body-limit-mb MB" has 25 and
    // gets one space; anything longer also keeps one space and pushes its description to the
    // right.
    left.resize(std::max<std::size_t>(left.size() + 1, 26), ' ');
    out << "  " << left << s.description << "\n";
  }
  out << "  --help                    print this text and exit\n"
      << "  --version                 print the link's name and version and exit\n\n"
      << "Every option except --config is also a key of the configuration file, written with '_'\n"
      << "(for example \"data_folder\"); the command line overrides the file. Access tokens are set\n"
      << "in the file only, as \"tokens\": {\"<token>\": \"read\" | \"write\" | \"config\" | \"admin\"}.\n";
  return out.str();
}

FileConfigLoader::FileConfigLoader(std::string default_file) : default_file_(std::move(default_file)) {}

// A file named explicitly must be readable, or this throws. The default file may be missing, which
// gives an empty map and an empty `source`.
VariantMap FileConfigLoader::load(const std::string& explicit_path, std::string& source) {
  source.clear();
  std::string path = explicit_path;
  if (path.empty()) {
    struct stat st {};
    if (default_file_.empty() || ::stat(default_file_.c_str(), &st) != 0) return {};
    path = default_file_;
  }
  std::string text;
  int error = 0;
  if (!shell::read_file(path, text, error))
    throw std::runtime_error("cannot read configuration file '" + path + "': " + std::strerror(error));
  VariantBase doc;
  try {
    doc = json::from_json_string(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("malformed configuration file '" + path + "': " + e.what());
  }
  if (!doc.is_map()) throw std::runtime_error("configuration file '" + path + "' must hold a JSON object");
  // Set only once the file has been parsed, so a non-empty `source` always names a file whose
  // settings are returned.
  source = path;
  return doc.get_map();
}

// Later steps override earlier ones: the defaults of LinkOptions, then the file, then the command
// line. With "log_level": "debug" in the file and --log-level warn, the result is Warn.
LinkOptions make_link_options(const CommandLine& command_line, ConfigLoader& loader) {
  LinkOptions options;
  std::string source;
  const VariantMap file = loader.load(command_line.config_path, source);
  options.config_file = source;
  for (const auto& [key, value] : file) {
    const std::string where = "setting '" + key + "' of configuration file '" + source + "'";
    // An unknown key stops the start, so a misspelt setting is not silently ignored.
    if (!find_setting(key)) throw std::runtime_error("unknown " + where);
    try {
      apply_setting(options, key, value);
    } catch (const std::exception& e) {
      // Names the key but not the value, which for "tokens" would hold secrets.
      throw std::runtime_error("invalid " + where + ": " + e.what());
    }
  }
  for (const auto& [key, text] : command_line.settings) {
    try {
      // The value arrives as text even for numbers, which is why whole_number also accepts decimal
      // digits.
      apply_setting(options, key, VariantBase(text));
    } catch (const std::exception& e) {
      // find_setting cannot give nullptr here, since parse_command_line takes its keys from
      // kSettings. The value may be shown because tokens cannot be set by an option.
      throw std::runtime_error("invalid value '" + text + "' of option '" + option_name(*find_setting(key)) +
                               "': " + e.what());
    }
  }
  return options;
}

}  // namespace oru_sdk
}  // namespace zelko
