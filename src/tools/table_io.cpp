/*
 * Moves numeric CSV tables between disk and a dense matrix, and copies chosen columns into a new
 * one. Rows become text in a buffer that goes to the output object piece by piece; that object is
 * returned uncommitted, and write_table is the form that commits at once.
 */
#include "tools/table_io.h"

#include "prep/cleaning.h"
#include "support/csv.h"
#include "support/fs.h"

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

std::unique_ptr<support::fs::OutputFile> written_table(const std::string& path, const capacity::Table& t) {
  constexpr std::size_t kPiece = 1 << 20;
  auto out = std::make_unique<support::fs::OutputFile>(path);
  std::string piece;
  // The size is tested only after a whole row, so the buffer can pass kPiece; the extra 4096 bytes
  // hold that last row without a reallocation if it is no longer than that.
  piece.reserve(kPiece + 4096);
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    append_row(piece, t, r);
    if (piece.size() >= kPiece) {
      out->write(piece);
      piece.clear();
    }
  }
  out->write(piece);
  return out;
}

void write_table(const std::string& path, const capacity::Table& t) { written_table(path, t)->commit(); }

capacity::Table columns(const capacity::Table& t, const std::vector<Eigen::Index>& cols) {
  capacity::Table out(t.rows(), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t i = 0; i < cols.size(); ++i) out.col(static_cast<Eigen::Index>(i)) = t.col(cols[i]);
  return out;
}

}  // namespace tessaro::tools::table_io
