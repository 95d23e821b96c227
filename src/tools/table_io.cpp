#include "tools/table_io.h"

#include "prep/cleaning.h"
#include "support/csv.h"

namespace tessaro::tools::table_io {
namespace {

void append_row(std::string& out, const capacity::Table& t, Eigen::Index r) {
  for (Eigen::Index c = 0; c < t.cols(); ++c) {
    if (c) out.push_back(',');
    velmora::cleaning::append_number_text(out, t(r, c));
  }
  out.push_back('\n');
}

}  // namespace

capacity::Table read_table(const std::string& path) {
  support::csv::NumericTable numeric = support::csv::read_numeric(path);
  if (numeric.rows == 0 || numeric.cols == 0) return capacity::Table(numeric.rows, numeric.cols);
  return capacity::Table(capacity::as_matrix(numeric));
}

void write_table(const std::string& path, const capacity::Table& t) {
  velmora::cleaning::BufferedOutput out(path);
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    append_row(out.buffer(), t, r);
    out.maybe_flush();
  }
  out.commit();
}

capacity::Table columns(const capacity::Table& t, const std::vector<Eigen::Index>& cols) {
  capacity::Table out(t.rows(), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t i = 0; i < cols.size(); ++i) out.col(static_cast<Eigen::Index>(i)) = t.col(cols[i]);
  return out;
}

}  // namespace tessaro::tools::table_io
