/*
 * Sends log lines to the root logger or, while the calling thread has a Hold, into the innermost
 * one; Holds link outwards through outer_, so they must end in reverse order.
 */
#include "capacity/modlog.h"

#include <mutex>

#include "core/logging.h"
#include "core/logme.h"

namespace tessaro::capacity::modlog {
namespace lg = tessaro::core::logging;

void setup() {
  // The tools' common set-up; one made earlier (the driver's, another
  // tool's) stands.
  static std::once_flag once;
  std::call_once(once, [] { core::logme::configure_from_env(); });
}

namespace {
thread_local Hold* t_hold = nullptr;
}  // namespace

void keep_or_emit(int level, std::string_view text) {
  setup();
  if (t_hold) {
    t_hold->lines_.emplace_back(level, std::string(text));
  } else {
    lg::emit("root", level, __FILE__, text);
  }
}

void info(std::string_view text) { keep_or_emit(lg::INFO, text); }
void warning(std::string_view text) { keep_or_emit(lg::WARNING, text); }

Hold::Hold() : outer_(t_hold) { t_hold = this; }
Hold::~Hold() { t_hold = outer_; }

void Hold::release() {
  // Step aside while replaying, or keep_or_emit would append to lines_ during the loop over it. An
  // outer Hold receives the lines; without one they are written.
  t_hold = outer_;
  for (const auto& [level, text] : lines_) keep_or_emit(level, text);
  lines_.clear();
  t_hold = this;
}

bool info_enabled() {
  setup();
  return lg::enabled_for(lg::INFO);
}

}  // namespace tessaro::capacity::modlog
