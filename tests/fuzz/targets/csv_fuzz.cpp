// The CSV reader, in its three uses: rows of text, rows as written (the
// cleaner's dialect) and the numeric clean table.
#include <stdexcept>

#include "fuzz_input.h"
#include "support/csv.h"

namespace csv = tessaro::support::csv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tessaro::fuzz::text_of(data, size);
  try {
    csv::parse_all(text);
  } catch (const std::runtime_error&) {
  }
  try {
    csv::Dialect as_written{';', false, false};
    std::size_t fields = 0;
    csv::parse(text, [&](const csv::Row& row) { return (fields += row.size()) < 100000; }, as_written);
  } catch (const std::runtime_error&) {
  }
  try {
    const csv::NumericTable t = csv::parse_numeric(text);
    if (t.data.size() != t.rows * t.cols) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
