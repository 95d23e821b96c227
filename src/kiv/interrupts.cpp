#include "kiv/interrupts.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>

#include "core/exitcodes.h"
#include "core/kiv_version.h"
#include "core/log.h"
#include "kiv/startup.h"
#include "support/capture.h"
#include "support/ending.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "velmora/meter.h"

namespace tessaro::kiv {

namespace {

std::atomic<InterruptMode> g_mode{InterruptMode::Abort};

extern "C" void on_sigint(int) { support::interrupt::raise(); }

}  // namespace

void install_interrupt_handler(InterruptMode mode) {
  g_mode = mode;
  support::ending::catch_signal(SIGINT, on_sigint);
  // Every other signal that would end the process where it stands: then the
  // scratch tables stay in the user's folder and the report says "pending".
  // A broken console pipe (SIGPIPE), a limit on CPU time, a timer, a
  // real-time signal or any signal sent by hand ends the run as SIGTERM
  // does; a write past a file-size limit fails as a full disk does.
  support::ending::catch_ending_signals();
  velmora::meter::set_interrupt_check([] { return check_interrupt(); });
  // Every other wait of the driver's thread (a tool's job, the cleaner, a
  // program it runs) acts on an interrupt at once.
  support::interrupt::set_reaction([] { check_interrupt(); });
}

void set_interrupt_mode(InterruptMode mode) { g_mode = mode; }

bool interrupt_pending() { return support::interrupt::pending(); }

bool check_interrupt() {
  if (!support::interrupt::take()) return false;
  if (const int signo = support::interrupt::take_termination()) terminated(signo);
  if (g_mode == InterruptMode::Host) throw support::Interrupted("KeyboardInterrupt");
  if (g_mode == InterruptMode::Abort) ctrlchandler();
  ctrlchandler2();
  return true;
}

void remove_clean_and_stub() {
  support::fs::remove_scratch_file(cleanfile);
  support::fs::remove_scratch_file(stubfile);
}

void ctrlchandler() {
  remove_clean_and_stub();
  core::log::critical(core::exitcodes::kInterrupt, core::log::stop_line(0));
  throw support::RunExit(core::exitcodes::kInterrupt);
}

void ctrlchandler2() {
  remove_clean_and_stub();
  core::log::critical(core::exitcodes::kInterrupt, core::exitcodes::kInterruptTrainingMessage);
  // Said at once: the facade's wait now asks the rigor runs to end with the
  // best model so far, and the run goes on with it.
  if (core::log::how_verbose() > 0)
    support::capture::console_out(std::string("\n") + core::exitcodes::kInterruptTrainingMessage + "\n");
}

void terminated(int signo) {
  // The console may be gone with the terminal (a pipe's reader hung up
  // too): the last words are then lost, not the clean-up after them.
  ::signal(SIGPIPE, SIG_IGN);
  remove_clean_and_stub();
  const int code = core::exitcodes::kTerminatedBase + signo;
  core::log::critical(code, core::log::stop_line(signo));
  throw support::RunExit(code);
}

int stop_after_report() {
  std::string line;
  const int code = core::log::pending_stop(&line);
  if (!code) return 0;
  support::interrupt::take();
  support::interrupt::take_termination();
  ::signal(SIGPIPE, SIG_IGN);  // the console may be gone
  support::capture::console_out(line + "\n");
  return code;
}

std::string secondsToStr(double elapsed) {
  long long micros = std::llround(std::nearbyint(elapsed * 1e6));
  if (micros < 0) micros = 0;
  long long total = micros / 1000000, frac = micros % 1000000;
  long long days = total / 86400, rest = total % 86400;
  char hms[64];
  std::snprintf(hms, sizeof hms, "%lld:%02lld:%02lld", rest / 3600, rest % 3600 / 60, rest % 60);
  std::string seconds = std::string(hms).substr(std::string(hms).rfind(':') + 1);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", frac);
    seconds += f;
  }
  std::string head = std::string(hms).substr(0, std::string(hms).rfind(':'));
  if (days) head = std::to_string(days) + (days == 1 ? " day, " : " days, ") + head;
  return head + ":" + seconds.substr(0, 5);
}

std::string getHeader() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  double now = static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  struct tm lt {};
  ::localtime_r(&tv.tv_sec, &lt);
  char date[64];
  std::strftime(date, sizeof date, "%b-%d-%Y %H:%M:%S", &lt);
  std::string words;
  for (const auto& w : sysargs) words += (words.empty() ? "" : " ") + w;
  std::string header = "# Output of Tessaro " + core::kiv_version::KivVersion::get_version() + ".\n" +
                       "# Invocation: " + words + "\n" + "# Total compiler execution time: " +
                       secondsToStr(now - starttime) + ". Finished on: " + date + ".";
  core::log::report(header, -1);
  return header;
}

std::string estimate_wording(double n) {
  if (n < 10000) return "a few seconds";
  if (n < 1000000) return "less than a minute";
  if (n < 10000000) return "a few minutes";
  return "hours";
}

void estimateMETime(double n_instances, const std::string& verb) {
  std::string wording = estimate_wording(n_instances);
  core::log::Value v = core::log::Value::object();
  v[verb + "_time_estimate"] = wording;
  core::log::session("estimate_decision_tree", v);
  core::log::report("Estimated time to " + verb + " a decision tree: " + wording, 1);
}

std::string systemMeter() { return "\"\"\"\n" + systemmeter + "\"\"\""; }

}  // namespace tessaro::kiv
