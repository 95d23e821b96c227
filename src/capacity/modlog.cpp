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

void info(std::string_view text) {
  setup();
  lg::emit("root", lg::INFO, __FILE__, text);
}

void warning(std::string_view text) {
  setup();
  lg::emit("root", lg::WARNING, __FILE__, text);
}

bool info_enabled() {
  setup();
  return lg::enabled_for(lg::INFO);
}

}  // namespace tessaro::capacity::modlog
