// The report generator's road for any bytes as a saved run report: read as
// JSON, its kind told, then rendered through one of the text, full and HTML
// report templates as embedded in the program (chosen by the input's length,
// so that each input costs one render). The command turns any error into
// one line on standard error, so an error is a fine end here; a crash, a
// sanitizer report, a leak or a render that runs away is not.
#include <cstdlib>
#include <stdexcept>

#include "fuzz_input.h"
#include "reporting/reporting.h"
#include "support/pyjson.h"

namespace rp = tessaro::reporting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    setenv("TZ", "UTC", 1);
    rp::Reporting::set_verbosity_level(0);  // render only: nothing printed
    return true;
  }();
  (void)once;
  static const char* const kReports[] = {"standard_report", "full_report", "html_report"};
  try {
    const rp::Loaded loaded =
        rp::Reporting::determine_data_source(tessaro::support::pyjson::loads(tessaro::fuzz::text_of(data, size)));
    if (loaded.data) rp::Reporting().print_template(kReports[size % 3], &*loaded.data);
  } catch (const std::exception&) {
  }
  return 0;
}
