#pragma once
// The link SDK's logger. Lines carry a UTC time stamp and go to the error stream
// (std::cerr unless set) or, when one is installed, to a sink. Default levels: log
// Info (4), debug Off (0). Levels are settable at run time from any thread.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <system_error>

#include <oru_sdk/types.h>

namespace zelko {
namespace oru_sdk {

bool will_log(LogLevel level);
bool will_log(int level);
bool will_debug_log(DebugLevel level);
bool will_debug_log(int level);  // 1 to 5

void set_log_level(LogLevel level);
LogLevel get_log_level();
void set_debug_level(DebugLevel level);
DebugLevel get_debug_level();

// Writes "(" + code + "): " + category.message(code) + " - " + line at `level`
// (when will_log(level)).
void log_message(LogLevel level, const std::error_code& ec, const std::string& line);
void log_message(int level, const std::error_code& ec, const std::string& line);
// Writes `text` as it stands at `level` (when will_log(level)).
void log_message_internal(LogLevel level, const std::string& text);
// Writes ": " + tag + " - " + message (when will_debug_log(level)).
void log_debug_message(DebugLevel level, const std::string& tag, const std::string& message);
void log_debug_message(int level, const std::string& tag, const std::string& message);

// One line as handed to a sink.
struct LogRecord {
  bool debug = false;  // a debug line (level is then the debug level)
  int level = 0;
  std::string text;    // the line without time stamp and level, e.g. "(2): Process - x"
  std::string line;    // the full line as the stream would show it
};
using LogSink = std::function<void(const LogRecord&)>;

// Installs a sink that receives every written line instead of the stream; an empty
// function restores the stream. Returns the previous sink.
LogSink set_log_sink(LogSink sink);
// Sets the stream lines go to when no sink is installed (nullptr: std::cerr).
void set_log_stream(std::ostream* stream);

// UTC text of a time point: "2024-05-01T12:00:00.123Z".
std::string format_utc(std::chrono::system_clock::time_point tp);

}  // namespace oru_sdk
}  // namespace zelko
