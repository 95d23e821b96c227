// Where a failure arose. Every throw in the process records the call stack
// at the throw, so that a handler far up the stack can still report the
// place of the error and the calls that led there, not only its own place.
#pragma once
#include <string>
#include <vector>

namespace tessaro::core::throw_trace {

struct Frame {
  std::string file;      // source path as the debug information gives it
  int line = 0;
  std::string function;  // demangled, without its parameter list
};

// The frames of this program's own code (system and library code left out)
// that were on the stack when `thrown` (the most-derived address of a thrown
// object, dynamic_cast<const void*>(&e)) was thrown, innermost first. Empty
// when that throw was not recorded (too long ago, or the build records none).
// An exception object made without a throw (std::make_exception_ptr) is not
// recorded and may be taken for an earlier one thrown at the same address.
std::vector<Frame> frames_of(const void* thrown);

}  // namespace tessaro::core::throw_trace
