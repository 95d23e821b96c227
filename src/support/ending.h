// Ending on a signal. Every signal whose default action would end the
// process where it stands (leaving scratch files in the user's folders and
// saying nothing) only raises the interrupt flag; the program's own waits
// and loops act on it.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tessaro::support::ending {

// Installs the handlers: SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, the
// real-time signals and every other that ends a process by default raise
// the flag as a request to end (support::interrupt::raise_termination); a
// fault signal (SIGSEGV, SIGABRT, ...) only when another process sent it.
// SIGINT is left to the caller. A file-size limit is no ending: the write
// it stops fails and is reported as any failed write.
void catch_ending_signals();

// The signals catch_ending_signals() takes as a request to end, SIGINT and
// the fault signals aside: for a program that acts on them itself.
std::vector<int> ending_signals();

// Installs handler for signo; an interrupted system call is restarted.
void catch_signal(int signo, void (*handler)(int));

// "SIGTERM", "SIGRTMIN+3".
std::string signal_name(int signo);

// The ending rule of a command that is no driver (the tool runner, the
// report generator): runs body, the command's whole work, on this thread
// and answers its exit status. Ctrl-C and every ending signal ask the body
// to stop (its interrupt checks and stop points throw
// support::interrupt::Stopped, and its scratch files go as it unwinds);
// the command then ends with the one line line(signo) on standard error and
// the status 128 + signo, having replaced nothing (the writer puts no
// output in place once the signal came). A body that reaches its end
// anyway, its outputs put in place before the signal was seen, ends with
// the same status, its outputs marked in place first
// (fs::mark_outputs_in_place) for line to say so. A body that does not
// stop within a moment is left where it is: the process's scratch files
// are removed and it ends at once, with the same line and status, or as
// done when its outputs took their place meanwhile.
int run(const std::function<int()>& body, const std::function<std::string(int signo)>& line);

// The status such a command ends with, as support::stdout_check::end
// gives it, but for a command run() ended on a signal: its one line is
// said, so standard output lost on the way (a reader that went away) adds
// no second one.
int finish(const char* program, int status, int failed = 1);

}  // namespace tessaro::support::ending
