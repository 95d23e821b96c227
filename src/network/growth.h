// The auto-sizing networks: one hidden layer grown one thermal perceptron
// at a time, each trained on the rows its predecessor left unlearned, until
// a neuron learns all its rows or one more neuron would take the network's
// capacity above the bound measured for the data; then an output neuron is
// trained on the hidden feature space. AutoSizingNN serves tables of one or
// two classes (labels 0 and 1), AutoSizingNNMulti tables of more.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/perceptron.h"

namespace tessaro::network {

// The bound of a network that no measurement has bounded yet: above every
// capacity a network can reach.
constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max();

// What growth returns: the rows the output neuron left unlearned (0 for a
// network of a single hidden neuron) and the clock time growth began at
// (seconds since the epoch).
struct Growth {
  double num_unlearned = 0.0;
  double since = 0.0;
};

// The hidden feature space: one column per hidden neuron (its forward() of
// the row's features, in list order), then the row's label.
template <class Neuron>
Table transform_arr(const std::vector<Neuron>& input_layer_perceptrons, const Table& arr) {
  const Eigen::Index d = arr.cols() - 1, h = static_cast<Eigen::Index>(input_layer_perceptrons.size());
  Table out(arr.rows(), h + 1);
  for (Eigen::Index r = 0; r < arr.rows(); ++r) {
    const auto x = arr.row(r).head(d);
    for (Eigen::Index j = 0; j < h; ++j) {
      out(r, j) = static_cast<double>(input_layer_perceptrons[static_cast<std::size_t>(j)].forward(x));
    }
    out(r, h) = arr(r, d);
  }
  return out;
}

// Indices of the rows of binary_arr, other than input_row, whose features
// equal `input` (the label column is not compared), ascending.
std::vector<Eigen::Index> find_matches(const Table& binary_arr, const Features& input, Eigen::Index input_row);

class AutoSizingNN {
 public:
  explicit AutoSizingNN(int64_t input_dimensionality);

  // Weights and biases of this network with one more hidden neuron:
  // (h + 1)(d + 1) + (h + 1) + 1.
  int64_t MEC_if_add_neuron() const;
  Growth progessive_train(Table& data_arr, const Table& val_arr, bool stop_cond = false, bool verbose = false,
                          int64_t bias_class = -1);
  bool forward(const Features& x) const;
  // (accuracy, 1.0 or 0.0 per row); throws on a table without rows.
  std::pair<double, std::vector<double>> validate(const Table& data_arr) const;
  // The network as linear layers: dead hidden neurons pruned when there are
  // two or more; logs the pruning. Throws std::runtime_error for a network
  // that cannot be exported (no hidden neuron, every one dead, no output
  // neuron in the three-layer form).
  Network to_network() const;
  void save(const std::string& filename) const { network::save(to_network(), filename); }

  int64_t input_dimensionality;
  bool trained = false;
  std::vector<Perceptron> input_layer_perceptrons;
  std::optional<Perceptron> output_perceptron;
  int64_t Upper_Bound_MEC = kNoBound;
  double best_guess_accuracy = 0.5;
};

class AutoSizingNNMulti {
 public:
  AutoSizingNNMulti(int64_t n_classes, int64_t input_dimensionality);

  // (h + 1)(d + 1) + (h + 2)c.
  int64_t MEC_if_add_neuron() const;
  // dont_log silences the method's log lines and skips the capacity
  // measurement that one of them reports.
  Growth progessive_train(Table& data_arr, const Table& val_arr, bool stop_cond = false, bool verbose = false,
                          int64_t bias_class = -1, bool dont_log = false);
  int64_t forward(const Features& x) const;
  double validate(const Table& data_arr) const;
  // Hidden units are the class means of the hidden neurons' weights; no
  // neuron is pruned.
  Network to_network() const;
  void save(const std::string& filename) const { network::save(to_network(), filename); }

  int64_t n_classes;
  int64_t input_dimensionality;
  bool trained = false;
  std::vector<MultiPerceptron> input_layer_perceptrons;
  std::optional<MultiPerceptron> output_perceptron;
  int64_t Upper_Bound_MEC = kNoBound;
  double best_guess_accuracy = 0.0;
};

}  // namespace tessaro::network
