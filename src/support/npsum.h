// Row sums added up exactly as numpy's sum(axis=1) adds up the rows of a
// C-ordered array of doubles, so energies, cuts and counts agree bit for bit
// with the written predictors, which sum with numpy.
//
// numpy reduces each row as 0.0 + pairwise(row), where pairwise(a[0..n))
// is: below 8 values a plain sum started from 0.0; up to 128 values eight
// running partial sums (a[j], a[j+8], ...) combined as
// ((s0+s1)+(s2+s3))+((s4+s5)+(s6+s7)), then the values past the last full
// group of eight added in order; above 128 the two halves (the first half
// a multiple of 8 long) summed alike and added.
#pragma once
#include <cstddef>
#include <vector>

namespace tessaro::support::npsum {

// Sums of the rows of a column-major table given by its columns: column c
// holds rows values from columns[c][0]; row r sums columns[0][r],
// columns[1][r], ... in that order. Works a block of rows at a time, so the
// columns are read in order.
std::vector<double> row_sums(const std::vector<const double*>& columns, std::size_t rows);
// The same sums written to out[0 .. rows).
void row_sums(const std::vector<const double*>& columns, std::size_t rows, double* out);

// The row sums of the table whose column c is multiplied by weights[c], as
// numpy's (table * weights).sum(axis=1): each product is rounded to a double
// before it is added.
std::vector<double> weighted_row_sums(const std::vector<const double*>& columns, const std::vector<double>& weights,
                                      std::size_t rows);

}  // namespace tessaro::support::npsum
