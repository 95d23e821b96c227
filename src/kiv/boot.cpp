// The launcher: hands the words after the program name to the driver.
#include <iostream>
#include <string>

#include "core/kiv_version.h"
#include "reporting/reporting.h"

int main(int argc, char** argv) {
  // The renderer renders the run report and prints the messages section
  // when the run wrapper closes the run.
  tessaro::reporting::attach_to_run_log();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::cout << tessaro::core::kiv_version::KivVersion::get_version() << "\n";
      return 0;
    }
  }
  std::cerr << "tessaro: the driver is not built yet\n";
  return 2;
}
