// The launcher: hands the process's words to the driver and turns the way
// the run ended into the process status.
#include <iostream>
#include <string>
#include <vector>

#include "core/exitcodes.h"
#include "kiv/kiv.h"
#include "kiv/output_checks.h"
#include "support/console_rule.h"
#include "support/exits.h"
#include "support/openmp.h"
#include "support/stdout_check.h"

namespace {

int run(int argc, char** argv) {
  try {
    tessaro::kiv::load();
    return tessaro::kiv::main(std::vector<std::string>(argv, argv + argc)) & 0xff;
  } catch (const tessaro::support::RunExit& e) {
    return e.has_code ? e.code & 0xff : 0;
  } catch (const tessaro::support::Interrupted&) {
    return 130;
  } catch (const std::exception& e) {
    // The run report holds it already, as an abnormal exit; the console
    // gets one line too, and the status is the code the report printed.
    std::cerr << "tessaro: " << e.what() << std::endl;
    return tessaro::core::exitcodes::kAbnormalExit;
  } catch (...) {
    return tessaro::core::exitcodes::kAbnormalExit;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tessaro::support::stdout_check::begin();
  // Before the first byte to the console: the KIVDEBUG check at load, help,
  // a refused option, the option checker's messages, the warnings said
  // before a table is read.
  namespace console_rule = tessaro::support::console_rule;
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!console_rule::allows(tessaro::kiv::console_files(words), tessaro::kiv::console_clash_line))
    return tessaro::core::exitcodes::kOutputEndsInCsv;
  tessaro::support::openmp::passive_waits();
  const int status = run(argc, argv);
  // A run whose console report or JSON on standard output was lost ends as
  // one whose JSON report could not be written.
  tessaro::kiv::leave(
      tessaro::support::stdout_check::end("tessaro", status, tessaro::core::exitcodes::kJsonCannotWrite));
}
