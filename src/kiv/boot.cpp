// The launcher: hands the words after the program name to the driver.
#include <iostream>
#include <string>

#include "core/kiv_version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::cout << tessaro::core::kiv_version::KivVersion::get_version() << "\n";
      return 0;
    }
  }
  std::cerr << "tessaro: the driver is not built yet\n";
  return 2;
}
