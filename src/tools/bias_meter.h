// The bias_meter tool: shows a trained model 10000 random rows drawn inside
// the data table's column ranges and reports how much more often it picks
// its most predicted class than its least predicted one.
#pragma once
#include <string>
#include <vector>

#include "network/network.h"
#include "support/csv.h"

namespace tessaro::tools::bias_meter {

// PYTHONPREDICTOR PYTORCHMODEL CLEANDATA [-json]. Fails with ToolExit{2} on
// a bad command line and ToolExit{-1} on any other failure.
void run(const std::vector<std::string>& args);

constexpr std::size_t kRows = 10000;

struct Bias {
  double model_bias = 0;  // percentage points between the extreme classes
  long long towards_class = 0, away_from_class = 0;
};

// The class a network picks for each of the row-major `rands` (`cols`
// values a row): the largest output, the first on ties; a single output
// picks 1 when it is 0 or more. Throws std::runtime_error when the network
// takes another number of inputs.
std::vector<double> network_predictions(const network::Network& net, const std::vector<double>& rands,
                                        std::size_t cols);
// Predictions equal to no index 0 .. n_classes - 1 are counted nowhere.
std::vector<long long> count_predictions(const std::vector<double>& predictions, long long n_classes);
// Ties go to the lowest class index on both ends.
Bias measure(const std::vector<long long>& eachclass);
std::string json_line(const Bias& b);
std::string text_line(const Bias& b);

// The number of distinct class indices (truncated) in the last column.
long long class_count(const support::csv::NumericTable& table);
// kRows random rows, row-major, one value per attribute column, each column
// uniform in [min, max) of that column read as 32-bit floats; drawn from the
// process-wide generator in column order.
std::vector<double> random_rows(const support::csv::NumericTable& table);

// The validation copy of the predictor in `folder`: the given predictor when
// its own name is a stub name, else the one file named "stub", twelve
// digits and ".py". Throws when there is none or more than one.
std::string pick_stub(const std::string& folder, const std::string& predictor);

}  // namespace tessaro::tools::bias_meter
