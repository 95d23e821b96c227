// tessaro-report: renders a saved run report through one report template.
#include <string>
#include <vector>

#include "reporting/generate_report.h"
#include "support/stdout_check.h"

int main(int argc, char** argv) {
  namespace gr = tessaro::reporting::generate_report;
  tessaro::support::stdout_check::begin();
  const int status = gr::main(std::vector<std::string>(argv + 1, argv + argc));
  return tessaro::support::stdout_check::end("tessaro-report", status, gr::kExitFailed);
}
