#include "support/npsum.h"

#include <algorithm>
#include <stdexcept>

namespace tessaro::support::npsum {
namespace {

constexpr std::size_t kUnroll = 8;
constexpr std::size_t kPairwiseBlock = 128;
constexpr std::size_t kRowBlock = 256;

// Where the pairwise sum splits n values: half, less its remainder by 8.
std::size_t split_point(std::size_t n) {
  const std::size_t half = n / 2;
  return half - half % kUnroll;
}

// The pairwise sums of rows [r0, r0 + nb) over columns [c0, c0 + n): res[i]
// gets that of row r0 + i. Each step is done for the whole block of rows
// before the next, so columns are read in order; every row still sees the
// same operations in the same order as a sum of the row alone.
void pairwise_block(const std::vector<const double*>& cols, std::size_t r0, std::size_t nb, std::size_t c0,
                    std::size_t n, double* res) {
  auto col = [&](std::size_t c) { return cols[c0 + c] + r0; };
  if (n < kUnroll) {
    std::fill(res, res + nb, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
      const double* v = col(c);
      for (std::size_t i = 0; i < nb; ++i) res[i] += v[i];
    }
    return;
  }
  if (n <= kPairwiseBlock) {
    double r[kUnroll][kRowBlock];
    for (std::size_t j = 0; j < kUnroll; ++j) std::copy(col(j), col(j) + nb, r[j]);
    std::size_t c = kUnroll;
    for (; c < n - n % kUnroll; c += kUnroll) {
      for (std::size_t j = 0; j < kUnroll; ++j) {
        const double* v = col(c + j);
        for (std::size_t i = 0; i < nb; ++i) r[j][i] += v[i];
      }
    }
    for (std::size_t i = 0; i < nb; ++i)
      res[i] = ((r[0][i] + r[1][i]) + (r[2][i] + r[3][i])) + ((r[4][i] + r[5][i]) + (r[6][i] + r[7][i]));
    for (; c < n; ++c) {
      const double* v = col(c);
      for (std::size_t i = 0; i < nb; ++i) res[i] += v[i];
    }
    return;
  }
  const std::size_t n2 = split_point(n);
  double right[kRowBlock];
  pairwise_block(cols, r0, nb, c0, n2, res);
  pairwise_block(cols, r0, nb, c0 + n2, n - n2, right);
  for (std::size_t i = 0; i < nb; ++i) res[i] += right[i];
}

}  // namespace

std::vector<double> row_sums(const std::vector<const double*>& columns, std::size_t rows) {
  std::vector<double> out(rows);
  row_sums(columns, rows, out.data());
  return out;
}

void row_sums(const std::vector<const double*>& columns, std::size_t rows, double* out) {
  double block[kRowBlock];
  for (std::size_t r0 = 0; r0 < rows; r0 += kRowBlock) {
    const std::size_t nb = std::min(kRowBlock, rows - r0);
    pairwise_block(columns, r0, nb, 0, columns.size(), block);
    // numpy adds the pairwise sum to a result that starts at 0.0: a sum of
    // negative zeros comes out as +0.0.
    for (std::size_t i = 0; i < nb; ++i) out[r0 + i] = 0.0 + block[i];
  }
}

std::vector<double> weighted_row_sums(const std::vector<const double*>& columns, const std::vector<double>& weights,
                                      std::size_t rows) {
  if (weights.size() != columns.size()) throw std::invalid_argument("one weight per column is needed");
  std::vector<std::vector<double>> products(columns.size(), std::vector<double>(rows));
  std::vector<const double*> product_cols;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    for (std::size_t r = 0; r < rows; ++r) products[c][r] = weights[c] * columns[c][r];
    product_cols.push_back(products[c].data());
  }
  return row_sums(product_cols, rows);
}

}  // namespace tessaro::support::npsum
