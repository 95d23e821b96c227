// The process-wide logging facility: named loggers, one threshold for the
// whole process, a one-time set-up that only acts while nothing has been set
// up, extra outputs with thresholds of their own, and a switch that silences
// everything. Safe to use from the tool runner's threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::core::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// The level a name stands for: DEBUG, INFO, WARNING, WARN, ERROR, CRITICAL,
// FATAL, NOTSET, exactly as written (no case folding). nullopt otherwise.
std::optional<int> level_from_name(std::string_view name);
std::string level_name(int level);

enum class Layout {
  Plain,        // "LEVEL:logger:text"
  Timestamped,  // "%Y-%m-%d %H:%M:%S file pid LEVEL text"
  Bare,         // the text alone (an added console output)
};

struct Setup {
  int threshold = WARNING;
  Layout layout = Layout::Plain;
  std::string append_to;  // empty: standard error; else a file opened for appending
};

// The one-time set-up: takes effect only when the process has no output yet,
// and says whether it did. Throws std::runtime_error when the file cannot be
// opened.
bool basic_config(const Setup& setup);
// True once an output exists (or logging was switched off by the driver).
bool configured();
// Adds a further output on standard error with its own threshold.
void add_console_output(int threshold, Layout layout = Layout::Bare, bool unless_present = false);
// Silences every line at every level from now on, and counts as set up so
// that later one-time set-ups change nothing.
void disable_all();
// Back to the state of a fresh process (tests only).
void reset();

// Writes one line through the logger `name` ("root" for the process-wide
// logger); `file` is the source file of the call, `failure` an optional
// traceback text printed after the line.
void emit(std::string_view name, int level, const char* file, std::string_view text,
          const std::string* failure = nullptr);
bool enabled_for(int level);

}  // namespace tessaro::core::logging

// Capture the calling source file, as the line layout names it.
#define TESSARO_LOG(name, level, text) \
  ::tessaro::core::logging::emit((name), (level), __FILE__, (text))
