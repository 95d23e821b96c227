// Every throw in the process passes here first and leaves its call stack
// with core/throw_trace, then goes on to the C++ runtime's own __cxa_throw.
// Nothing in this file may throw: a throw expression here would declare the
// runtime's function with a type that clashes with this definition.
#ifdef TESSARO_THROW_TRACE
#include <dlfcn.h>

#include <cstdlib>

namespace tessaro::core::throw_trace::detail {
void record(const void* thrown);
}

extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw runtime = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!runtime) std::abort();
  tessaro::core::throw_trace::detail::record(thrown);
  runtime(thrown, type, destroy);
  std::abort();
}
#endif
