// Process-wide capture of the standard streams, for tools that run as jobs
// inside this process.
//
// At start-up std::cout and std::cerr (and std::clog) each get one locked,
// switchable stream buffer. A job exchanges the current target for its own
// in-memory sink and later puts the old target back; nested jobs therefore
// restore each other like a stack. Every character goes through the lock,
// so writers on any thread never race with a switch.
#pragma once
#include <memory>
#include <streambuf>
#include <string>

namespace tessaro::support::capture {

using Target = std::shared_ptr<std::streambuf>;

class SwitchableBuf;

// Installs the switchable buffers once; later calls do nothing. Whatever
// buffer each stream had at that moment becomes its first target.
void install();

// The current target of standard output / error; install() first.
Target current_out();
Target current_err();

// Makes `target` the current one and answers the one it replaces.
Target exchange_out(Target target);
Target exchange_err(Target target);

// The buffers the streams had when install() ran: the console, for output
// that must never land in a job's capture (a progress spinner).
Target original_out();
Target original_err();

// Writes `text` to the console's standard output (the original target),
// past any job's capture, and flushes it; under the lock, so it never
// interleaves with a writer that reaches the console through std::cout.
void console_out(const std::string& text);

// Makes the console the current target of both streams again, whatever job
// still holds them: a run's last words must reach the console. Nothing when
// install() never ran.
void to_console();

// The errno value of the first write to the console's standard output that
// did not reach it (a full disk, a file-size limit, a closed descriptor, a
// pipe without reader), or 0; EIO where the failure left no reason.
int console_out_error();
// Records a failure of the console's standard output found elsewhere (its
// final flush or close); a failure recorded before is kept.
void record_console_out_error(int err);

// The same for the console's standard error.
int console_err_error();

// Flushes the current targets (under the lock).
void flush();

}  // namespace tessaro::support::capture
