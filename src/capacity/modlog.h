// The capacity module's logging: the process-wide root logger, set up from
// KIVDEBUG the first time the module logs (a set-up made earlier by the
// driver or another tool stands).
#pragma once
#include <string_view>

namespace tessaro::capacity::modlog {

void setup();
void info(std::string_view text);
void warning(std::string_view text);
bool info_enabled();

}  // namespace tessaro::capacity::modlog
