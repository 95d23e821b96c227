// CSV reading: quoted fields (doubled quotes inside), CRLF, lone CR, a
// leading UTF-8 BOM, blank lines skipped. One pass over the bytes.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::support::csv {

using Row = std::vector<std::string>;

// Calls on_row for every non-blank record of text, in order; on_row may
// return false to stop early. Throws std::runtime_error on an unterminated
// quoted field at the end of the text.
void parse(std::string_view text, const std::function<bool(const Row&)>& on_row,
           char delimiter = ',');
std::vector<Row> parse_all(std::string_view text, char delimiter = ',');

// Readers that must see the text as written (the table cleaner keeps a
// leading BOM in the first field and counts a blank line as a record of no
// fields) switch the two conveniences off here.
struct Dialect {
  char delimiter = ',';
  bool strip_bom = true;
  bool skip_blank_lines = true;
};
void parse(std::string_view text, const std::function<bool(const Row&)>& on_row,
           const Dialect& dialect);

// Reads a whole regular file into memory; anything else is refused at once.
std::string read_file(const std::string& path);

// A numeric table without a header, as every tool reads the clean table:
// column-major doubles, the last column the class index.
struct NumericTable {
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;  // data[c * rows + r]
  double at(std::size_t r, std::size_t c) const { return data[c * rows + r]; }
  const double* column(std::size_t c) const { return data.data() + c * rows; }
};
// Parses numbers with from_chars (accepts nan/inf as numpy.loadtxt does);
// throws std::runtime_error naming row and column on a bad cell or ragged row.
NumericTable read_numeric(const std::string& path, char delimiter = ',');
NumericTable parse_numeric(std::string_view text, char delimiter = ',');

}  // namespace tessaro::support::csv
