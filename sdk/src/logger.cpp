/*
 * Filters log messages by two atomic thresholds, one for ordinary lines and one for debug lines,
 * and writes those that pass with a UTC time stamp. The level is tested first and without a lock,
 * so a suppressed message costs little. Lines that pass meet in one function, which takes the
 * output mutex and hands them to the installed sink or, failing that, to a stream. Replacing the
 * sink or the stream takes the same mutex.
 */
#include <oru_sdk/logger.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

namespace zelko {
namespace oru_sdk {

namespace {
std::atomic<int> g_log_level{static_cast<int>(LogLevel::Info)};
std::atomic<int> g_debug_level{static_cast<int>(DebugLevel::Off)};

// Guards the sink and the stream; held while a line is written so lines never mix.
std::mutex& output_mutex() {
  // Built on first use, so logging from another file's static initializer finds a live mutex.
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
// Not owned; null selects std::cerr.
std::ostream* g_stream = nullptr;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "OFF";
    case LogLevel::Fatal: return "FATAL";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "LOG";
}

// The time is taken before the lock, so lines of competing threads can come out slightly out of
// time order.
void write(bool debug, int level, const std::string& text) {
  std::string line = format_utc(std::chrono::system_clock::now()) + " ";
  if (debug) {
    line += "DEBUG" + std::to_string(level);
  } else {
    line += level_name(static_cast<LogLevel>(level));
  }
  line += " " + text;
  std::lock_guard<std::mutex> lock(output_mutex());
  // The sink runs with the mutex held: it must not log an enabled message or replace the sink or
  // stream, as that would lock the mutex again. Its line has no newline.
  if (sink()) {
    sink()(LogRecord{debug, level, text, line});
    return;
  }
  // One write per line: a stream set to flush after every output would otherwise write
  // the line and its end apart.
  line += '\n';
  std::ostream& os = g_stream ? *g_stream : std::cerr;
  os.write(line.data(), static_cast<std::streamsize>(line.size()));
  os.flush();
}
}  // namespace

std::string format_utc(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms, or 23:59:59.999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", millis);
  return buf;
}

bool will_log(LogLevel level) { return will_log(static_cast<int>(level)); }
bool will_log(int level) { return level >= 1 && level <= g_log_level.load(std::memory_order_relaxed); }
bool will_debug_log(DebugLevel level) { return will_debug_log(static_cast<int>(level)); }
bool will_debug_log(int level) { return level >= 1 && level <= g_debug_level.load(std::memory_order_relaxed); }

void set_log_level(LogLevel level) { g_log_level.store(static_cast<int>(level)); }
LogLevel get_log_level() { return static_cast<LogLevel>(g_log_level.load()); }
void set_debug_level(DebugLevel level) { g_debug_level.store(static_cast<int>(level)); }
DebugLevel get_debug_level() { return static_cast<DebugLevel>(g_debug_level.load()); }

void log_message(LogLevel level, const std::error_code& ec, const std::string& line) {
  if (!will_log(level)) return;
  write(false, static_cast<int>(level),
        "(" + std::to_string(ec.value()) + "): " + ec.category().message(ec.value()) + " - " + line);
}
void log_message(int level, const std::error_code& ec, const std::string& line) {
  log_message(static_cast<LogLevel>(level), ec, line);
}

void log_message_internal(LogLevel level, const std::string& text) {
  if (!will_log(level)) return;
  write(false, static_cast<int>(level), text);
}

// Level 3 with tag "net" and message "up" ends the line with "DEBUG3 : net - up".
void log_debug_message(DebugLevel level, const std::string& tag, const std::string& message) {
  if (!will_debug_log(level)) return;
  write(true, static_cast<int>(level), ": " + tag + " - " + message);
}
void log_debug_message(int level, const std::string& tag, const std::string& message) {
  log_debug_message(static_cast<DebugLevel>(level), tag, message);
}

// Once this returns, no thread is still inside the previous sink. An empty sink sends lines back
// to the stream.
LogSink set_log_sink(LogSink s) {
  std::lock_guard<std::mutex> lock(output_mutex());
  LogSink previous = std::move(sink());
  sink() = std::move(s);
  return previous;
}

void set_log_stream(std::ostream* stream) {
  std::lock_guard<std::mutex> lock(output_mutex());
  g_stream = stream;
}

}  // namespace oru_sdk
}  // namespace zelko
