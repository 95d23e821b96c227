/*
 * Filters, formats and writes log lines from one shared state that is created on first use and
 * guarded by a single mutex. A line must pass the process threshold first, then the threshold of
 * each output, and is rendered separately for every output that takes it. The one-time set-up
 * decides the process threshold, while outputs added later only narrow what they receive
 * themselves. Adding an output or switching logging off also counts as set-up, so a one-time
 * set-up has to come before either to have an effect.
 */
#include "core/logging.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tessaro::core::logging {
namespace {

// The default threshold of NOTSET lets through whatever has already passed the process threshold.
struct Output {
  int threshold = NOTSET;
  Layout layout = Layout::Bare;
  std::unique_ptr<std::ofstream> file;  // null: standard error at the time of the line
};

struct State {
  std::mutex mu;
  int threshold = WARNING;  // the root logger's level before any set-up
  bool disabled = false;
  bool configured = false;
  std::vector<Output> outputs;
};

State& state() {
  static State s;
  return s;
}

std::string basename_of(const char* path) {
  // A null path becomes empty text, since building a string_view from null is undefined.
  std::string_view p = path ? path : "";
  auto slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string render(Layout layout, std::string_view name, int level, const char* file,
                   std::string_view text) {
  switch (layout) {
    case Layout::Plain:
      return level_name(level) + ":" + std::string(name) + ":" + std::string(text);
    case Layout::Timestamped:
      return now_text() + " " + basename_of(file) + " " + std::to_string(::getpid()) + " " +
             level_name(level) + " " + std::string(text);
    case Layout::Bare:
      break;
  }
  return std::string(text);
}

void write_line(Output& out, const std::string& line) {
  if (out.file) {
    *out.file << line << '\n';
    out.file->flush();
  } else {
    // The newline is joined on first so that the line reaches standard error in one write rather
    // than two.
    std::string whole = line + '\n';
    std::cerr.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::cerr.flush();
  }
}

}  // namespace

std::optional<int> level_from_name(std::string_view name) {
  static const std::pair<std::string_view, int> names[] = {
      {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR}, {"WARNING", WARNING},
      {"WARN", WARNING},      {"INFO", INFO},      {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
  for (const auto& [n, level] : names)
    if (n == name) return level;
  return std::nullopt;
}

std::string level_name(int level) {
  switch (level) {
    case CRITICAL: return "CRITICAL";
    case ERROR: return "ERROR";
    case WARNING: return "WARNING";
    case INFO: return "INFO";
    case DEBUG: return "DEBUG";
    case NOTSET: return "NOTSET";
  }
  // A level between the named ones keeps its number: 25 gives "Level 25".
  return "Level " + std::to_string(level);
}

bool basic_config(const Setup& setup) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.configured) return false;
  Output out;
  out.layout = setup.layout;
  if (!setup.append_to.empty()) {
    out.file = std::make_unique<std::ofstream>(setup.append_to, std::ios::app);
    // Throwing here leaves the state untouched, so a later set-up can still take effect.
    if (!*out.file) throw std::runtime_error("cannot open log file " + setup.append_to);
  }
  s.outputs.push_back(std::move(out));
  s.threshold = setup.threshold;
  s.configured = true;
  return true;
}

bool configured() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.configured;
}

void add_console_output(int threshold, Layout layout, bool unless_present) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (unless_present) {
    // Only console outputs are compared; a file output with the same threshold and layout does not
    // count as present.
    for (const Output& o : s.outputs)
      if (!o.file && o.threshold == threshold && o.layout == layout) return;
  }
  Output out;
  out.threshold = threshold;
  out.layout = layout;
  s.outputs.push_back(std::move(out));
  s.configured = true;
}

void disable_all() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.disabled = true;
  s.configured = true;
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.threshold = WARNING;
  s.disabled = false;
  s.configured = false;
  s.outputs.clear();
}

bool enabled_for(int level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Looks at the process threshold only, so true does not promise that some output will take the
  // line.
  return !s.disabled && level >= s.threshold;
}

void emit(std::string_view name, int level, const char* file, std::string_view text,
          const std::string* failure) {
  State& s = state();
  // Held through the writes, which keeps lines from different threads whole; the mutex is not
  // recursive, so nothing called below may log.
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.disabled || level < s.threshold) return;
  if (s.outputs.empty()) {
    // With nothing set up, warnings and worse still reach standard error
    // as bare text, so a misconfigured process is not silent about failures.
    if (level >= WARNING) {
      Output fallback;
      write_line(fallback, std::string(text) + (failure ? "\n" + *failure : ""));
    }
    return;
  }
  for (Output& out : s.outputs) {
    // With a process threshold of DEBUG, a file output at NOTSET and a console output at ERROR, a
    // WARNING (30) reaches the file but not the console (30 < 40).
    if (level < out.threshold) continue;
    std::string line = render(out.layout, name, level, file, text);
    if (failure) line += "\n" + *failure;
    write_line(out, line);
  }
}

}  // namespace tessaro::core::logging
