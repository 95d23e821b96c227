// The run report of the driver's process and the channels that fill it
// (note, warning, error, critical), the run wrapper that closes every ending
// of a run, the console verbosity and the JSON destination.
//
// One run report per process, touched from the main thread only.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::core::log {

using Value = nlohmann::ordered_json;

constexpr const char* EXITING = "tessaro exiting";
constexpr const char* ABNORMAL_EXIT = "abnormal exit";

// The optional failure given to a channel: its text becomes the message's
// `err` ("None" when there is none).
struct Failure {
  std::optional<std::string> text;
  std::string kind;  // for the traceback line
  Failure() = default;
  Failure(const std::exception& e);
  Failure(std::string t) : text(std::move(t)) {}
  Failure(const char* t) : text(std::string(t)) {}
  Failure(int n) : text(std::to_string(n)) {}
};

// The run report: {"command": [...], "session": {...}, "messages": [...]}.
Value& report_output();

void command(const std::vector<std::string>& args);
void session(const std::string& key, Value value);
void report(const std::string& msg, int verbose_level = 0);
void note(const std::string& msg, const Failure& exc = {});
void warning(const std::string& msg, const Failure& exc = {});
void error(const std::string& msg, const Failure& exc = {});
// Records `level` as the exit code; returns: ending the run is the caller's.
void critical(int level, const std::string& msg, const Failure& exc = {});
// null when the key was never recorded.
Value get_session_value(const std::string& key);
std::optional<int> get_critical_exit_code();
void set_exit_code(int level);
Value deep_merge(const Value& x, const Value& y);
Value& get_command();
Value& get_session();
// Appends a message record {mtype, blurb, level, err} and returns it.
Value& Message(const std::string& mtype, const std::string& blurb, const Value& level,
               const Failure& err = {});

// Logging of the driver's process from KIVDEBUG (level names in upper case
// only; unset or NONE switches all logging off). A refused value prints the
// configuration error on standard output and throws support::RunExit{69}.
void configure_from_env();

// Console verbosity, shared by every renderer: the renderer installs a hook
// to follow it and reads how_verbose(). 1 until set.
void set_how_verbose(int verbose_level);
int how_verbose();
void set_verbosity_hook(std::function<void(int)> hook);
// The console's messages section, installed by the report renderer.
void set_messages_printer(std::function<void()> printer);

// Checks and records the JSON destination (nullopt: no JSON). A refused
// destination records a critical message and throws support::RunExit with
// 59 to 63.
void set_json_out(const std::optional<std::string>& json_filename, bool overwrite_ok = false);
const std::optional<std::string>& json_output();
// The JSON report's file, or "" when it goes to no file (none asked for, or
// a console stream).
std::string json_file();
// A failure after the run report was written (an output that waited for
// it): recorded as critical, and the JSON report's file written again.
void amend_report(int code, const std::string& msg);

// A stop (a request to end the process, or Ctrl-C) that came and was not
// acted on yet: answers the status it ends the run with (128 + signo, or
// -3) and puts its line ("SIGTERM: aborting.") in `line`; 0 when none came.
// The stop stays pending.
int pending_stop(std::string* line = nullptr);

// The run's last output took its place: a stop from here on still ends the
// run with its code, but its line says the outputs are in place
// (stop_line), not that the run aborts. which says what is in place when
// that is not all of them ("run.json is", for a predictor that waits for
// the JSON report, which every ending writes).
void outputs_in_place(const std::string& which = "the outputs are");
// The line of a stop: "SIGTERM: aborting." (signo 0: "CTRL-C: aborting."),
// or, once the outputs are in place, "SIGTERM: stopped; the outputs are in
// place." (or what outputs_in_place was told is).
std::string stop_line(int signo);

// Runs the driver's entry inside the run wrapper: records the times, closes
// an exit request, interrupt or failure with its message, prints the
// messages section and writes the JSON report, then returns the entry's
// result or passes its exit or failure on. When the final JSON report cannot
// be written, a run that would have ended with 0 ends with 63 instead; one
// that would have ended with 0 and meets a pending stop as the report is
// written records the stop's status and line in it (acting on the stop is
// the caller's).
int reporter_main(const std::function<int()>& entry);

// A fresh run report, destination and verbosity (tests only).
void reset();

}  // namespace tessaro::core::log
