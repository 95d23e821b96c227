// Console interrupts, the predictor's header comment and the decision-tree
// time estimate. The signal handler only raises a flag; the driver's waits
// and step boundaries look at it and act on the main thread.
#pragma once
#include <string>

namespace tessaro::kiv {

// What an interrupt does once noticed: before the session is open it ends
// the run as an interrupt of the host (support::Interrupted); then it ends
// the run with -3, or, around a rigor run, only cuts short the wait for it.
enum class InterruptMode { Host, Abort, Training };

// Installs the handlers of SIGINT and of every other signal that would end
// the process (SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, the real-time ones, ...;
// flags only; a fault signal only when sent from outside) and hooks the
// facade's waits.
void install_interrupt_handler(InterruptMode mode = InterruptMode::Abort);
void set_interrupt_mode(InterruptMode mode);
bool interrupt_pending();
// Acts on a pending interrupt: after a request to end (SIGTERM and the
// other ending signals), in every mode,
// terminated() (does not return); else in Host mode throws support::Interrupted, in
// Abort mode ctrlchandler() (does not return); in Training mode
// ctrlchandler2() and true. False when none.
bool check_interrupt();

// Removes the scratch clean table and predictor, records "CTRL-C:
// aborting." with -3 and throws support::RunExit{-3}.
[[noreturn]] void ctrlchandler();
// Removes the same files, records "CTRL-C: interrupt training." with -3 and
// says so on the console at once (unless quiet).
void ctrlchandler2();

// The abort path of a request to end the process: removes the same files,
// records "SIGTERM: aborting." (or the signal's own name) with 128 + signo
// and throws support::RunExit with that code.
[[noreturn]] void terminated(int signo);

// A stop that came after the run report was closed (while it was printed
// or written, or while the exit-time action ran): says so on the console
// and answers the status it ends the run with (128 + signo, or -3), or 0
// when none came.
int stop_after_report();

// Removes the scratch clean table and predictor where they exist.
void remove_clean_and_stub();

// "0:01:23.45": the elapsed time of the header comment.
std::string secondsToStr(double elapsed);
// The three comment lines that head every written predictor.
std::string getHeader();
// Records {verb + "_time_estimate": wording} under "estimate_decision_tree".
void estimateMETime(double n_instances, const std::string& verb = "prime");
std::string estimate_wording(double n_instances);
std::string systemMeter();

}  // namespace tessaro::kiv
