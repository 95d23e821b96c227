// The console interrupt as one process-wide flag. The signal handler only
// raises it; every wait and long loop of the process looks at it between
// short steps (kStep apart at most) and, on the thread that installed the
// reaction, hands it to that reaction, which ends the wait by throwing.
#pragma once
#include <functional>

namespace tessaro::support::interrupt {

// Seconds between two looks at the flag in a wait.
constexpr double kStep = 0.1;

// Raises the flag; async-signal-safe.
void raise() noexcept;
bool pending() noexcept;
// Answers whether the flag was raised, and lowers it.
bool take() noexcept;

// Installs what an interrupt does, for the calling thread only (nullptr
// removes it). Tool threads never act on the flag themselves: the thread
// that waits for them ends them.
void set_reaction(std::function<void()> react);
// On the reaction's thread with the flag raised: runs the reaction (which
// may throw). Anywhere else: nothing.
void check();

}  // namespace tessaro::support::interrupt
