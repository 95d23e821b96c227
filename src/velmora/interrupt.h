// How the client side (cloud session, HTTPS requests, waits for backend
// jobs) acts on a console interrupt. Whether one waits is the process-wide
// flag (support/interrupt); the front end installs the hook that acts on it
// (ends the run, or around a rigor run only notes it).
#pragma once
#include <functional>

namespace tessaro::velmora::interrupt {

// The acting hook: false when no interrupt waited; true when it was handled
// and the run goes on; otherwise it throws (the run ends).
void set_check(std::function<bool()> check);

// Whether an interrupt waits.
bool pending();
// The acting hook's answer (false while none is installed).
bool check();
// Acts on a waiting interrupt; when the run is to go on, throws
// support::Interrupted so that the interrupted exchange ends.
[[noreturn]] void act();
// Sleeps `seconds` in short steps; returns false early when an interrupt
// waits (it is left for the caller to act on), true after the full time.
bool sleep(double seconds);

}  // namespace tessaro::velmora::interrupt
