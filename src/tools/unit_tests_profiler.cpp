// The ranking profiler: run time and memory of the greedy column ranking
// over a grid of table sizes, one grid of results per class count.
#include <chrono>
#include <iostream>
#include <map>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include "support/fs.h"
#include "support/memory_usage.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "tools/attribute_select.h"
#include "tools/unit_tests.h"

namespace tessaro::tools::unit_tests {
namespace {

namespace mem = support::memory_usage;
using Grid = std::vector<std::vector<std::string>>;

// These counts are the keys of both result maps and part of the output file names.
constexpr int kClassCounts[] = {2, 5, 10};

double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rounds before formatting, so that the text carries no more decimals than asked for: 6 for
// seconds, 2 for memory.
std::string cell(double x, int places) { return support::pyformat::float_repr(support::pyformat::round(x, places)); }

Grid labelled_grid(const std::vector<long>& rows, const std::vector<long>& cols) {
  Grid g(rows.size() + 1, std::vector<std::string>(cols.size() + 1, "0.0"));
  for (std::size_t j = 0; j < cols.size(); ++j) g[0][j + 1] = std::to_string(cols[j]) + "_cols";
  for (std::size_t i = 0; i < rows.size(); ++i) g[i + 1][0] = std::to_string(rows[i]) + "_rows";
  return g;
}

// Cells are joined without quoting, which works because labels and formatted numbers contain no
// commas.
std::string csv_text(const Grid& g) {
  std::string s;
  for (const auto& line : g) {
    for (std::size_t j = 0; j < line.size(); ++j) s += (j ? "," : "") + line[j];
    s += "\n";
  }
  return s;
}

// One grid line per output line, the cells quoted, as a two-dimensional array.
std::string grid_text(const Grid& g) {
  std::string s = "[";
  for (std::size_t i = 0; i < g.size(); ++i) {
    s += i ? "\n [" : "[";
    for (std::size_t j = 0; j < g[i].size(); ++j) s += (j ? " '" : "'") + g[i][j] + "'";
    s += "]";
  }
  return s + "]";
}

// The joined table (attributes, then the label) of one attempt, refused
// before allocation when it would take more than half the memory still
// available (the rest is left to the ranking and to the machine).
capacity::Table draw_table(long num_rows, long num_columns, int n_classes) {
  // Computed in double so that the product cannot overflow an integer: 250000 rows by 2000001
  // columns at 8 bytes is about 4e12 bytes.
  const double bytes = static_cast<double>(num_rows) * static_cast<double>(num_columns + 1) * sizeof(double);
  const auto available = mem::available_bytes();
  // When the available memory is unknown the test is skipped and the allocation itself decides.
  // The exception is the one a failed allocation would raise, so the profiler handles both alike.
  if (available && bytes > static_cast<double>(*available) / 2) throw std::bad_alloc();
  auto& rng = support::rng::global();
  capacity::Table t(num_rows, num_columns + 1);
  for (long r = 0; r < num_rows; ++r)
    for (long c = 0; c < num_columns; ++c) t(r, c) = rng.random_sample();
  const std::vector<int64_t> labels = rng.randint(0, n_classes, static_cast<std::size_t>(num_rows));
  for (long r = 0; r < num_rows; ++r) t(r, num_columns) = static_cast<double>(labels[static_cast<std::size_t>(r)]);
  return t;
}

}  // namespace

// Every combination of row, column and class count gets a freshly drawn table and one ranking: 9 *
// 12 * 3 = 324 attempts on the full grid, 27 on the small one. Results go into two grids per class
// count, one for time and one for memory.
void rank_mem_and_time_profiler(bool small) {
  const std::vector<long> rows = small ? std::vector<long>{100, 200, 300}
                                       : std::vector<long>{100, 500, 1000, 5000, 10000, 20000, 50000, 100000, 250000};
  const std::vector<long> cols =
      small ? std::vector<long>{10, 100, 500}
            : std::vector<long>{10, 100, 1000, 10000, 20000, 30000, 40000, 50000, 80000, 100000, 1000000, 2000000};
  std::map<int, Grid> time_arrays_per_class, mem_arrays_per_class;
  // Both grids of each class count must exist before the loops, which write into cells by index
  // and never resize.
  for (int n : kClassCounts) {
    time_arrays_per_class[n] = labelled_grid(rows, cols);
    mem_arrays_per_class[n] = labelled_grid(rows, cols);
  }

  std::cout << "Beginning Profiling..." << std::endl;
  (void)mem::resident_mb();  // the sampler must work before anything is measured

  for (std::size_t row_pointer = 0; row_pointer < rows.size(); ++row_pointer) {
    const long num_rows = rows[row_pointer];
    std::cout << "Trying all datasets with " << num_rows << " rows..." << std::endl;
    for (std::size_t col_pointer = 0; col_pointer < cols.size(); ++col_pointer) {
      const long num_columns = cols[col_pointer];
      for (int n_classes : kClassCounts) {
        // The try block covers a single attempt, so a table that is too large or a ranking that
        // throws costs only its own cells and the loop goes on.
        try {
          capacity::Table data_arr = draw_table(num_rows, num_columns, n_classes);
          // The clock starts after the table is drawn, so drawing is not timed. The name list, the
          // memory release and the averaging of the readings do fall inside the measured time.
          const double start = clock_seconds();
          std::vector<int64_t> column_names(static_cast<std::size_t>(num_columns));
          std::iota(column_names.begin(), column_names.end(), 0);
          mem::release_unreferenced();
          attribute_select::RankOptions options;
          options.optimize_test_accuracy = true;
          // The ranking runs inside the sampler, and its result is dropped because only the
          // readings matter here.
          const std::vector<double> readings = mem::memory_usage([&] {
            (void)attribute_select::Attribute_rank(data_arr, n_classes, false, 0, column_names, options);
          });
          const double mean = std::accumulate(readings.begin(), readings.end(), 0.0) / readings.size();
          // Cells are filled only after the ranking has returned, so an attempt that throws in
          // drawing or ranking leaves its "0.0" in both grids. A "0.0" in the output can therefore
          // mean a failed attempt, which the printed message identifies.
          time_arrays_per_class[n_classes][row_pointer + 1][col_pointer + 1] = cell(clock_seconds() - start, 6);
          mem_arrays_per_class[n_classes][row_pointer + 1][col_pointer + 1] = cell(mean, 2);
        } catch (const std::exception&) {
          std::cout << "Ranking crashed with " << n_classes << " classes, and (rows, columns) of (" << num_rows
                    << ", " << num_columns << ")" << std::endl;
        }
        // The table belongs to the try block and is already destroyed here, whether the attempt
        // succeeded or threw, so its memory can be released before the next draw.
        mem::release_unreferenced();
      }
      // Each file text is the whole grid so far, not just the new column. A run that is cut short
      // therefore keeps the results up to the last finished column count, with "0.0" in the cells
      // not reached.
      for (int n : kClassCounts) {
        support::fs::write_output("time_profile_" + std::to_string(n) + "_classes.csv",
                                  csv_text(time_arrays_per_class[n]));
        support::fs::write_output("mem_profile_" + std::to_string(n) + "_classes.csv",
                                  csv_text(mem_arrays_per_class[n]));
      }
    }
    std::cout << "Done with all datasets with " << num_rows << " rows!!!" << std::endl;
  }

  std::cout << "Profiling Done!!!\n"
            << "Note:The x axis is number of columns and y axis is number of rows.\n";
  for (int n : kClassCounts) {
    std::cout << "N_classes: " << n << "\nTimes(seconds):\n"
              << grid_text(time_arrays_per_class[n]) << "\nMemory Use(Mb):\n"
              << grid_text(mem_arrays_per_class[n]) << "\n-------------------------\n";
  }
  std::cout.flush();
}

}  // namespace tessaro::tools::unit_tests
