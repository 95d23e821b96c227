// tessaro-report: renders a saved run report through one report template.
#include <string>
#include <vector>

#include "reporting/generate_report.h"

int main(int argc, char** argv) {
  return tessaro::reporting::generate_report::main(std::vector<std::string>(argv + 1, argv + argc));
}
