#include "kiv/startup.h"

#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "core/log.h"
#include "core/logging.h"
#include "support/capture.h"
#include "support/fs.h"
#include "support/pyliteral.h"
#include "support/subprocess.h"

namespace tessaro::kiv {

// The tree-boosting library is linked into the program, so the forest is
// always available as the default.
std::string DEFAULTMODEL = "RF";
std::string cleanfile;
std::string stubfile;
double starttime = 0;
std::vector<std::string> sysargs;
std::string systemmeter;

namespace {

constexpr const char* LOGGER = "kiv";

std::string make_stamp() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm lt {};
  ::localtime_r(&tv.tv_sec, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%06ld", lt.tm_hour, lt.tm_min, lt.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

// The module path that the system's python3 reports, as a check that the
// interpreter the written predictors need is there.
void probe_python() {
  const std::string cmd = "python3 -c \"import sys;print(sys.path)\"";
  TESSARO_LOG(LOGGER, core::logging::DEBUG, "Checking environment by running " + cmd);
  try {
    auto r = support::subprocess::run({"python3", "-c", "import sys;print(sys.path)"}, {{}, {}, {}, 60});
    auto v = support::pyliteral::parse(r.out);
    auto* list = std::get_if<support::pyliteral::List>(&v.v);
    if (!list) throw std::invalid_argument("not a list");
    for (const auto& item : *list)
      if (!std::holds_alternative<std::string>(item.v)) throw std::invalid_argument("not a list of texts");
    TESSARO_LOG(LOGGER, core::logging::DEBUG, "PYTHONPATH=" + support::pyliteral::write(v));
  } catch (const std::exception& e) {
    core::log::warning("Warning: We recommend to have Python3 installed and in your path.");
    TESSARO_LOG(LOGGER, core::logging::DEBUG, std::string("python3 probe failed: ") + e.what());
  }
}

std::unique_ptr<std::ostream>& saved_out() {
  static std::unique_ptr<std::ostream> s;
  return s;
}

}  // namespace

const std::string& stamp() {
  static const std::string s = make_stamp();
  return s;
}

std::string stamped_scratch(const std::string& prefix, const std::string& suffix) {
  // The backend tools find the validation copy by its time-stamped name, so
  // the name keeps exactly that form; exclusive creation means an existing
  // file of the same name is never taken over: a fresh stamp is tried instead.
  std::string name = prefix + stamp() + suffix;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (support::fs::claim_scratch_file(name)) return name;
    if (errno != EEXIST) break;
    name = prefix + make_stamp() + suffix;
  }
  throw std::runtime_error("cannot create scratch file " + name + ": " + std::strerror(errno));
}

void startup() {
  (void)stamp();
  probe_python();
}

void save_sysstdout() {
  support::capture::install();
  if (!saved_out()) saved_out() = std::make_unique<std::ostream>(support::capture::current_out().get());
}

std::ostream& sysstdout() {
  save_sysstdout();
  return *saved_out();
}

bool sysstdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace tessaro::kiv
