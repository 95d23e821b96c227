#include "core/throw_trace.h"

#ifdef TESSARO_THROW_TRACE
#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#endif

namespace tessaro::core::throw_trace {

#ifdef TESSARO_THROW_TRACE
namespace {

constexpr int kMaxFrames = 48;
constexpr std::size_t kKept = 16;  // recent throws of the whole process

struct Record {
  const void* thrown = nullptr;
  std::array<uintptr_t, kMaxFrames> pcs{};
  int n = 0;
};

struct Recent {
  std::mutex lock;
  std::array<Record, kKept> records;
  std::size_t next = 0;
};

Recent& recent() {
  static Recent r;
  return r;
}

backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1,
                                                     [](void*, const char*, int) {}, nullptr);
  return s;
}

// "ns::f(int, char)" -> "ns::f"; a name without a trailing parameter list
// stays as it is.
std::string without_parameters(std::string name) {
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    else if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

std::string demangled(const char* name) {
  if (!name) return "";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return without_parameters(status == 0 && out ? out.get() : name);
}

// Code of this program, not of a shared library, and not library code
// inlined into it (the standard headers under /usr).
bool own_code(uintptr_t pc, const char* file) {
  static const void* const own_base = [] {
    Dl_info self{};
    return ::dladdr(reinterpret_cast<void*>(&frames_of), &self) ? self.dli_fbase : nullptr;
  }();
  Dl_info where{};
  if (!file || !::dladdr(reinterpret_cast<void*>(pc), &where) || where.dli_fbase != own_base) return false;
  if (std::strncmp(file, "/usr/", 5) == 0) return false;
  const char* slash = std::strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  // The recording itself is no part of the failure.
  return std::strcmp(base, "throw_trace.cpp") != 0 && std::strcmp(base, "throw_hook.cpp") != 0;
}

}  // namespace

namespace detail {

// Called by the throw hook for every object thrown in the process.
void record(const void* thrown) {
  Record r;
  r.thrown = thrown;
  backtrace_simple(
      state(), 0,
      [](void* data, uintptr_t pc) {
        auto* rec = static_cast<Record*>(data);
        if (rec->n == kMaxFrames) return 1;
        rec->pcs[static_cast<std::size_t>(rec->n++)] = pc;
        return 0;
      },
      [](void*, const char*, int) {}, &r);
  Recent& all = recent();
  std::lock_guard<std::mutex> hold(all.lock);
  all.records[all.next] = r;
  all.next = (all.next + 1) % kKept;
}

}  // namespace detail

std::vector<Frame> frames_of(const void* thrown) {
  if (!thrown) return {};
  Record r;
  {
    Recent& all = recent();
    std::lock_guard<std::mutex> hold(all.lock);
    // The newest record of that address: an address may be reused.
    for (std::size_t k = 1; k <= kKept && !r.thrown; ++k) {
      const Record& c = all.records[(all.next + kKept - k) % kKept];
      if (c.thrown == thrown) r = c;
    }
  }
  std::vector<Frame> frames;
  for (int i = 0; i < r.n; ++i) {
    backtrace_pcinfo(
        state(), r.pcs[static_cast<std::size_t>(i)],
        [](void* data, uintptr_t pc, const char* file, int line, const char* function) {
          if (own_code(pc, file)) static_cast<std::vector<Frame>*>(data)->push_back({file, line, demangled(function)});
          return 0;
        },
        [](void*, const char*, int) {}, &frames);
  }
  return frames;
}

#else

std::vector<Frame> frames_of(const void*) { return {}; }

#endif

}  // namespace tessaro::core::throw_trace
