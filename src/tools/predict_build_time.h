// The build-time estimators' shared parts: micro-benchmarks of the network
// builder's elementary steps on this machine, the growth-time formula that
// scales them by the table's size, and the one-line TimeEstimate output.
// predict_build_time (here) and predict_rigor_time use them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/vlmstate.h"
#include "network/perceptron.h"

namespace tessaro::tools::predict_build_time {

// Seconds per forward evaluation of a MultiPerceptron(n_classes, m), over
// 10000 evaluations of one drawn input.
double forward_pass_time(int64_t m, int64_t n_classes);
// Seconds per update step: a proxy of one weight update of width m (the
// bias-extended copy of a vector and a new vector one larger, kept), over
// 10000 steps.
double update_time(int64_t m);
// Seconds per shuffle of arr's rows, over 10 shuffles; arr is left in the
// order of the last one.
double shuffle_time(network::Table& arr);

// The TimeEstimate line (without its line end): {"key": seconds} with the
// seconds at full precision, or "{d}d {h}h {m}m {s}s".
std::string time_estimate(const std::string& key, double seconds, bool json);
// Prints that line on standard output, the command's only output.
void print_time_estimate(const std::string& key, double seconds, bool json);

// The scratch model state that preprocessing saves, in the working folder
// of the training table.
std::string dummy_state_beside(const std::string& trainingfile);

// The natural logarithm as the estimates' formulas take it: throws
// std::domain_error("math domain error") for x <= 0.
double ln(double x);

// int(ln n / ln n_classes): the most hidden neurons that can tell n rows
// apart by class. Throws std::domain_error("math domain error") for n < 1
// and "float division by zero" for a single class.
int64_t width_cap(int64_t n, int64_t n_classes);

// The tables after the network builder's preprocessing, and the hidden
// width growth is expected to reach.
struct Prepared {
  network::Table train, val;
  double preprocess_time = 0.0;  // as preprocessing reports it
  int64_t m = 0;                 // capped at int(ln n / ln c)
};

// Preprocesses with vlm (which preprocessing saves) and caps the hidden
// width. A single class (ln c = 0) throws "float division by zero".
Prepared prepare(network::Table train, network::Table val, core::vlmstate::VLMModel& vlm, int64_t n_classes);

// Seconds to grow the hidden layer and train the output neuron on p,
// without margin for preprocessing: the two benchmark rounds (each
// reseeding the generator with 0) scaled by n ln n presentations. The
// training table's rows are left shuffled. With log_steps the benchmark
// figures and the hidden-layer estimate are logged.
double growth_time(Prepared& p, int64_t n_classes, bool log_steps);

// predict_build_time TRAININGFILE VALFILE [--verbose] [-num_seeds S] [-json].
void run(const std::vector<std::string>& args);

}  // namespace tessaro::tools::predict_build_time
