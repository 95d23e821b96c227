// The capacity module's logging: the process-wide root logger, set up from
// KIVDEBUG the first time the module logs (a set-up made earlier by the
// driver or another tool stands).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro::capacity::modlog {

void setup();
void info(std::string_view text);
void warning(std::string_view text);
bool info_enabled();

// While a Hold lives, the lines the module writes on its thread are kept
// instead of written; release() writes them in order, and lines not released
// are dropped. Work that runs beside other work holds its lines, so that the
// log reads as if it had run after.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void release();

 private:
  friend void keep_or_emit(int level, std::string_view text);
  std::vector<std::pair<int, std::string>> lines_;
  Hold* outer_;
};

}  // namespace tessaro::capacity::modlog
