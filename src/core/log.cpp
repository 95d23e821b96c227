#include "core/log.h"

#include <atomic>
#include <mutex>
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "core/exitcodes.h"
#include "core/logging.h"
#include "support/capture.h"
#include "support/ending.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "support/stdout_check.h"

namespace tessaro::core::log {
namespace {

constexpr const char* kLogger = "log";

Value fresh_report() {
  Value session = Value::object();
  session["warnings"] = 0;
  session["errors"] = 0;
  session["notes"] = 0;
  session["messages"] = Value::array();
  Value r = Value::object();
  r["command"] = Value::array();
  r["session"] = std::move(session);
  r["messages"] = Value::array();
  return r;
}

struct State {
  Value report = fresh_report();
  std::optional<std::string> json_output = std::string();
  int verbosity = 1;
  bool attach_tracebacks = false;  // KIVDEBUG held a non-empty text
  std::function<void(int)> verbosity_hook;
  std::function<void()> messages_printer;
};

State& st() {
  static State s;
  return s;
}

void logline(int level, const std::string& text, const std::string* failure = nullptr) {
  logging::emit(kLogger, level, __FILE__, text, failure);
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The failure goes along with the line only when KIVDEBUG asked for it.
void log_with_failure(int level, const std::string& msg, const Failure& exc) {
  if (st().attach_tracebacks && exc.text) {
    std::string trace = (exc.kind.empty() ? std::string("Failure") : exc.kind) + ": " + *exc.text;
    logline(level, msg, &trace);
  } else {
    logline(level, msg);
  }
}

void channel(const char* mtype, const char* counter, int log_level, const Value& level,
             const std::string& msg, const Failure& exc, std::optional<int> exit_code) {
  Message(mtype, msg, level, exc);
  log_with_failure(log_level, msg, exc);
  Value& session = get_session();
  if (exit_code) session["exit_code"] = *exit_code;
  Value& count = session[counter];
  count = count.is_number() ? count.get<long long>() + 1 : 1;
  session["messages"].push_back(msg);
}

bool is_space_at(const std::string& s, std::size_t end, std::size_t& width) {
  // Python's str.isspace over the last character (ASCII and the common
  // multibyte spaces in UTF-8).
  unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
    width = 1;
    return true;
  }
  static const char* multibyte[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* m : multibyte) {
    std::size_t n = std::strlen(m);
    if (end >= n && s.compare(end - n, n, m) == 0) {
      width = n;
      return true;
    }
  }
  // U+2000..U+200A
  if (end >= 3 && static_cast<unsigned char>(s[end - 3]) == 0xe2 &&
      static_cast<unsigned char>(s[end - 2]) == 0x80) {
    unsigned char last = static_cast<unsigned char>(s[end - 1]);
    if (last >= 0x80 && last <= 0x8a) {
      width = 3;
      return true;
    }
  }
  return false;
}

std::string rstrip(std::string s) {
  std::size_t end = s.size(), width = 0;
  while (end > 0 && is_space_at(s, end, width)) end -= width;
  s.resize(end);
  return s;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_stream_name(const std::string& s, const char* name) {
  if (s.size() != std::strlen(name)) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
  return true;
}

[[noreturn]] void refuse_json(int code, const std::string& msg, const Failure& exc, bool clear) {
  if (clear) st().json_output = std::nullopt;
  critical(code, msg, exc);
  throw support::RunExit(code, msg);
}

// Checks at the start of the run that the report can be written where it
// will go, rather than after all the work. The report replaces a file whole
// at the end (written beside it and renamed over it), so an earlier report
// stays as it was until the new one is complete: an existing file is only
// checked, and only a new name gets the word "pending" now.
void probe_json_file(const std::string& path) {
  // A pipe, a device or one of the run's own descriptors is only asked
  // whether it takes writes: the probe's word would reach its reader (or
  // wait for one), or cut what the descriptor holds already. A file also
  // needs a folder that takes the report's new file.
  int err = support::fs::output_error(path);
  const support::fs::OutputTarget target = support::fs::output_target(path);
  if (err == 0 && target.kind == support::fs::OutputTarget::Kind::replace) {
    const int fd = ::open(target.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno == EEXIST ? (::access(target.file.c_str(), W_OK) == 0 ? 0 : errno) : errno;
    } else {
      const char pending[] = "pending\n";
      if (::write(fd, pending, sizeof pending - 1) != static_cast<ssize_t>(sizeof pending - 1))
        err = errno ? errno : EIO;
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err != 0) ::unlink(target.file.c_str());
    }
  }
  if (err == 0) {
    logline(logging::INFO, "write to json_output works");
    return;
  }
  Failure why(std::string(std::strerror(err)) + ": '" + path + "'");
  why.kind = "OSError";
  if (err == EACCES || err == EPERM)
    refuse_json(exitcodes::kJsonNoPermission, exitcodes::json_no_permission(path), why, true);
  if (err == EISDIR)
    refuse_json(exitcodes::kJsonIsDirectory, exitcodes::json_is_directory(path), why, true);
  refuse_json(exitcodes::kJsonCannotWrite, exitcodes::json_cannot_write(path), why, true);
}

// The console is no part of the result, but a run whose standard output
// lost text (closed, full, cut by a size limit) says so, in its report too:
// a run that was to succeed now ends as one with an output it could not
// write; a failing run keeps its code. True when the run now fails.
bool mark_console_loss(bool succeeding) {
  const int err = support::stdout_check::flush_error();
  if (err == 0) return false;
  const std::string line = exitcodes::console_cannot_write(std::strerror(err));
  if (!succeeding) {
    error(line);
    return false;
  }
  critical(exitcodes::kJsonCannotWrite, line);
  return true;
}

// The closing steps of every ending (`succeeding`: the run ends with 0
// unless a stop came); false when the JSON report could not be written.
// `console_lost`: the console lost text and the run now fails for it.
bool close_run(bool succeeding, bool& console_lost) {
  session("end_time", now_seconds());
  // Whatever was interrupted, the closing report goes to the console, never
  // into the capture of a job that is still running.
  support::capture::to_console();
  if (st().messages_printer) {
    try {
      st().messages_printer();
    } catch (const std::exception& e) {
      logline(logging::ERROR, std::string("printing the messages section failed: ") + e.what());
    }
  }
  console_lost = mark_console_loss(succeeding);
  if (console_lost) succeeding = false;
  const auto& dest = st().json_output;
  if (!dest || dest->empty()) {
    logline(logging::DEBUG, "skipping report dump");
    return true;
  }
  logline(logging::INFO, "writing json output dump to " + *dest);
  // A stop that came after the run's last look at it (up to here, while the
  // messages were printed) ends the run once the report is out: the report
  // records that ending rather than a success. Looked at only now, so only
  // a stop during the report's own write is left out of it.
  std::string stop_line;
  if (succeeding)
    if (const int code = pending_stop(&stop_line)) critical(code, stop_line);
  try {
    // The whole text is made before anything is touched, so a report that
    // cannot be written leaves the destination as it was.
    std::string text = support::pyjson::dumps(st().report, 2);
    if (is_stream_name(*dest, "stdout")) {
      std::cout << text;
      std::cout.flush();
      // Lost when the console's standard output lost anything, as it
      // would be through /dev/stdout.
      if (const int err = support::capture::console_out_error()) throw support::fs::WriteError("standard output", err);
      if (!std::cout) throw support::fs::WriteError("standard output", EIO);
    } else if (is_stream_name(*dest, "stderr")) {
      std::cerr << text;
      std::cerr.flush();
      if (const int err = support::capture::console_err_error()) throw support::fs::WriteError("standard error", err);
    } else {
      support::fs::write_ending_record(*dest, text);
    }
  } catch (const std::exception& e) {
    std::cout << "Error writing json output " << e.what() << std::endl;
    return false;
  }
  return true;
}

// The messages section is printed before the JSON report is written: when
// only that write fails, the console learns the code the run now ends with
// in the section's own last line.
void ending_changed(int code) {
  set_exit_code(code);
  if (st().verbosity > 0) std::cout << "Exit code:            " << code << std::endl;
}

}  // namespace

Failure::Failure(const std::exception& e) : text(std::string(e.what())), kind(demangled(typeid(e).name())) {}

Value& report_output() { return st().report; }
Value& get_command() { return st().report["command"]; }
Value& get_session() { return st().report["session"]; }

void command(const std::vector<std::string>& args) {
  Value& cmd = get_command();
  for (const auto& a : args) cmd.push_back(a);
}

Value& Message(const std::string& mtype, const std::string& blurb, const Value& level,
               const Failure& err) {
  Value m = Value::object();
  m["mtype"] = mtype;
  m["blurb"] = blurb;
  m["level"] = level;
  m["err"] = err.text ? *err.text : std::string("None");
  Value& messages = st().report["messages"];
  messages.push_back(std::move(m));
  return messages.back();
}

void report(const std::string& msg, int /*verbose_level*/) { logline(logging::DEBUG, msg); }

void note(const std::string& msg, const Failure& exc) {
  channel("NOTE", "notes", logging::DEBUG, 0, msg, exc, std::nullopt);
}
void warning(const std::string& msg, const Failure& exc) {
  channel("WARNING", "warnings", logging::WARNING, 0, msg, exc, std::nullopt);
}
void error(const std::string& msg, const Failure& exc) {
  channel("ERROR", "errors", logging::ERROR, 0, msg, exc, std::nullopt);
}
void critical(int level, const std::string& msg, const Failure& exc) {
  channel("CRITICAL", "errors", logging::CRITICAL, level, msg, exc, level);
}

Value deep_merge(const Value& x, const Value& y) {
  if (x.is_object() && y.is_object()) {
    Value out = Value::object();
    for (auto it = x.begin(); it != x.end(); ++it)
      if (y.contains(it.key())) out[it.key()] = deep_merge(it.value(), y[it.key()]);
    for (auto it = x.begin(); it != x.end(); ++it)
      if (!y.contains(it.key())) out[it.key()] = it.value();
    for (auto it = y.begin(); it != y.end(); ++it)
      if (!x.contains(it.key())) out[it.key()] = it.value();
    return out;
  }
  if (x.is_array() && y.is_array()) {
    Value out = x;
    for (const auto& e : y) out.push_back(e);
    return out;
  }
  logline(logging::ERROR, "merging two things.. " + support::pyformat::type_name(x) + " " + support::pyformat::type_name(y));
  // The later value wins, so a fact recorded again is never lost to null.
  return y;
}

void session(const std::string& key, Value value) {
  if (value.is_string()) value = rstrip(value.get<std::string>());
  if (logging::enabled_for(logging::DEBUG))
    logline(logging::DEBUG, "session info - " + key + ": " + support::pyformat::str(value));
  Value& s = get_session();
  if (value.is_object() && s.contains(key) && support::pyformat::truthy(s[key])) {
    s[key] = deep_merge(s[key], value);
  } else {
    s[key] = std::move(value);
  }
}

Value get_session_value(const std::string& key) {
  const Value& s = get_session();
  auto it = s.find(key);
  return it == s.end() ? Value() : *it;
}

std::optional<int> get_critical_exit_code() {
  const Value& s = get_session();
  auto it = s.find("exit_code");
  if (it == s.end() || !it->is_number()) return std::nullopt;
  return it->get<int>();
}

void set_exit_code(int level) { get_session()["exit_code"] = level; }

void configure_from_env() {
  const char* raw = std::getenv("KIVDEBUG");
  if (!raw || std::string(raw) == "NONE") {
    logging::disable_all();
    return;
  }
  std::string value = raw;
  auto level = logging::level_from_name(value);
  if (!level) {
    std::cout << exitcodes::kBadLogLevelMessage << std::endl;
    throw support::RunExit(exitcodes::kBadLogLevel, exitcodes::kBadLogLevelMessage);
  }
  logging::basic_config({*level, logging::Layout::Timestamped, ""});
  st().attach_tracebacks = !value.empty();
}

void set_how_verbose(int verbose_level) {
  st().verbosity = verbose_level;
  if (st().verbosity_hook) st().verbosity_hook(verbose_level);
}
int how_verbose() { return st().verbosity; }
void set_verbosity_hook(std::function<void(int)> hook) { st().verbosity_hook = std::move(hook); }
void set_messages_printer(std::function<void()> printer) {
  st().messages_printer = std::move(printer);
}

const std::optional<std::string>& json_output() { return st().json_output; }

std::string json_file() {
  const auto& dest = st().json_output;
  if (!dest || dest->empty() || is_stream_name(*dest, "stdout") || is_stream_name(*dest, "stderr")) return "";
  return *dest;
}

void amend_report(int code, const std::string& msg) {
  critical(code, msg);
  const std::string file = json_file();
  if (file.empty()) return;
  try {
    support::fs::write_ending_record(file, support::pyjson::dumps(st().report, 2));
  } catch (const std::exception& e) {
    logline(logging::ERROR, std::string("the JSON report could not be written again: ") + e.what());
  }
}

namespace {
std::atomic<bool> g_outputs_in_place{false};
std::mutex g_in_place_mu;
std::string g_in_place_text;
}  // namespace

void outputs_in_place(const std::string& which) {
  {
    std::lock_guard<std::mutex> lock(g_in_place_mu);
    g_in_place_text = which;
  }
  g_outputs_in_place.store(true);
}

std::string stop_line(int signo) {
  const std::string name = signo ? support::ending::signal_name(signo) : "CTRL-C";
  if (g_outputs_in_place.load()) {
    std::lock_guard<std::mutex> lock(g_in_place_mu);
    return exitcodes::stopped_message(name, g_in_place_text);
  }
  return signo ? exitcodes::terminated_message(name) : exitcodes::kInterruptAbortMessage;
}

int pending_stop(std::string* line) {
  if (!support::interrupt::pending()) return 0;
  const int signo = support::interrupt::termination();
  if (line) *line = stop_line(signo);
  return signo ? exitcodes::kTerminatedBase + signo : exitcodes::kInterrupt;
}

void set_json_out(const std::optional<std::string>& json_filename, bool overwrite_ok) {
  st().json_output = json_filename;
  logline(logging::INFO, "json filename is " + json_filename.value_or("None"));
  if (!json_filename) {
    report("json output disabled");
    return;
  }
  const std::string& path = *json_filename;
  if (path.empty())
    refuse_json(exitcodes::kJsonMissingFilename, exitcodes::kJsonMissingFilenameMessage, {}, false);
  if (is_stream_name(path, "stdout") || is_stream_name(path, "stderr")) {
    report("json to be directed to " + path);
    return;
  }
  struct stat sb {};
  if (!overwrite_ok && ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
    refuse_json(exitcodes::kJsonExists, exitcodes::json_exists(path), {}, true);
  probe_json_file(path);
}

int reporter_main(const std::function<int()>& entry) {
  logline(logging::INFO, "initializing reporter_main");
  session("start_time", now_seconds());
  int result = 0;
  std::exception_ptr pending;
  bool exit_without_status = false;  // an exit request that would end with status 0
  try {
    result = entry();
  } catch (const support::RunExit& e) {
    Message("INFO", EXITING, e.has_code ? Value(e.code) : Value(), Failure(e.has_code ? std::to_string(e.code) : ""));
    logline(logging::INFO, EXITING);
    exit_without_status = !e.has_code || e.code == 0;
    pending = std::current_exception();
  } catch (const support::Interrupted& e) {
    Message("INFO", EXITING, 0, Failure(std::string(e.what())));
    logline(logging::INFO, EXITING);
    pending = std::current_exception();
  } catch (const std::exception& e) {
    Failure why(e);
    Message("INFO", ABNORMAL_EXIT, exitcodes::kAbnormalExit, why);
    std::string trace = why.kind + ": " + *why.text;
    logline(logging::ERROR, "kiv exiting abnormally with uncaught exception", &trace);
    set_exit_code(exitcodes::kAbnormalExit);
    pending = std::current_exception();
  } catch (...) {
    Message("INFO", ABNORMAL_EXIT, exitcodes::kAbnormalExit, Failure("unknown failure"));
    logline(logging::ERROR, "kiv exiting abnormally with uncaught exception");
    set_exit_code(exitcodes::kAbnormalExit);
    pending = std::current_exception();
  }
  const bool succeeding = pending ? exit_without_status : result == 0;
  bool console_lost = false;
  bool written = close_run(succeeding, console_lost);
  // A report that was asked for and not written must not end as success.
  const bool fails_now = (!written || console_lost) && succeeding;
  if (fails_now && !console_lost) ending_changed(exitcodes::kJsonCannotWrite);
  if (pending) {
    if (fails_now) throw support::RunExit(exitcodes::kJsonCannotWrite);
    std::rethrow_exception(pending);
  }
  return fails_now ? exitcodes::kJsonCannotWrite : result;
}

void reset() {
  State& s = st();
  s.report = fresh_report();
  s.json_output = std::string();
  s.verbosity = 1;
  s.attach_tracebacks = false;
  g_outputs_in_place.store(false);
}

}  // namespace tessaro::core::log
