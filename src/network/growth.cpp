/*
 * Grows a network one hidden neuron at a time, for two classes and for more. Each new neuron
 * trains on the rows its predecessor left unlearned, until one finishes its rows or a further
 * neuron would exceed Upper_Bound_MEC, which the caller sets beforehand. With two or more hidden
 * neurons, an output neuron is then trained on their outputs over the full table. forward and
 * validate run the grown neurons, and to_network copies their weights into layers for saving.
 */
#include "network/growth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "network/preprocess.h"
#include "support/pyformat.h"

namespace tessaro::network {
namespace {

namespace pyf = support::pyformat;

constexpr const char* kHeader =
    "# of Neurons     Trained Thus Far  |  Accuracy on Shown TrainSet  |  Accuracy on Full TrainSet  |  Val "
    "Accuracy |  # of unlearned examples";

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Budget of a hidden neuron: max(1, n ln n) presentations, not rounded.
double hidden_budget(Eigen::Index n) {
  // Without this check an empty table would give 0 times minus infinity, a NaN budget. The growth
  // loops reach it when a neuron leaves no rows yet does not end the loop.
  if (n == 0) throw std::domain_error("math domain error: no rows left to grow a neuron on (log of 0)");
  const double nd = static_cast<double>(n);
  // Ten rows give 10 ln 10, about 23.03 presentations. One row gives 1 ln 1 = 0, which the lower
  // bound lifts to 1.
  return std::max(1.0, nd * std::log(nd));
}

// Budget of the output neuron: int(N ln N), truncated, no lower bound.
double output_budget(Eigen::Index n) {
  const double nd = static_cast<double>(n);
  // Ten rows give 23 here, against the unrounded 23.03 of a hidden neuron, and one row gives 0.
  return std::trunc(nd * std::log(nd));
}

void progress_row(std::size_t neurons, double shown_acc, double train_acc, double val_acc, Eigen::Index unlearned) {
  // Returns before the text is formatted; the accuracies passed in have been computed by the
  // caller all the same.
  if (!core::logging::enabled_for(core::logging::INFO)) return;
  info(pyf::format("{:33.0f}  |  {:24.2f}%   |  {:24.2f}%  |  {:10.2f}%  |  {:23.0f}",
                   {static_cast<double>(neurons), pyf::round(shown_acc * 100, 2), pyf::round(train_acc * 100, 2),
                    pyf::round(val_acc * 100, 2), static_cast<double>(unlearned)}));
}

// A layer has a single number type, so one neuron that is not single makes the whole layer
// Float64.
DType wider(bool any_double) { return any_double ? DType::Float64 : DType::Float32; }

std::string number_list(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// The hidden features of one row: each hidden neuron's output, in list order.
template <class Neuron>
Eigen::RowVectorXd hidden_features(const std::vector<Neuron>& neurons, const Features& x) {
  if (neurons.empty()) throw std::out_of_range("the network has no hidden neuron");
  Eigen::RowVectorXd hidden(static_cast<Eigen::Index>(neurons.size()));
  for (std::size_t j = 0; j < neurons.size(); ++j) {
    // The position matters: output j feeds the output neuron's weight j + 1, because weight 0 is
    // its bias.
    hidden[static_cast<Eigen::Index>(j)] = static_cast<double>(neurons[j].forward(x));
  }
  return hidden;
}

Eigen::Index distinct_row_count(std::vector<std::vector<double>> rows) {
  // unique drops only neighbouring duplicates, so the rows must be sorted first. The rows are
  // taken by value, which lets the caller's order survive unless it moves them in.
  std::sort(rows.begin(), rows.end());
  return static_cast<Eigen::Index>(std::unique(rows.begin(), rows.end()) - rows.begin());
}

}  // namespace

// Lists, in ascending order, the rows whose features equal the input exactly. The last column is
// left out of the comparison, so rows with the same features and another label match too.
// input_row keeps the input from matching itself.
std::vector<Eigen::Index> find_matches(const Table& binary_arr, const Features& input, Eigen::Index input_row) {
  std::vector<Eigen::Index> match_indices;
  const Eigen::Index d = binary_arr.cols() - 1;
  for (Eigen::Index i = 0; i < binary_arr.rows(); ++i) {
    if (i != input_row && (binary_arr.row(i).head(d).array() == input.array()).all()) match_indices.push_back(i);
  }
  return match_indices;
}

// ---- two classes ----------------------------------------------------------

AutoSizingNN::AutoSizingNN(int64_t d) : input_dimensionality(d) {}

// Counts the weights and biases of the network with one more hidden neuron: d + 1 for each hidden
// neuron, then one output weight for each and the output bias. With d = 4 and 2 neurons present,
// that is 3 * 5 + 3 + 1 = 19.
int64_t AutoSizingNN::MEC_if_add_neuron() const {
  const auto h = static_cast<int64_t>(input_layer_perceptrons.size());
  return (h + 1) * (input_dimensionality + 1) + (h + 1) + 1;
}

Growth AutoSizingNN::progessive_train(Table& data_arr, const Table& val_arr, bool /*stop_cond*/, bool verbose,
                                      int64_t bias_class) {
  const double since = now_seconds();
  info(kHeader);
  // The first neuron trains on the caller's table itself; later ones on the
  // rows their predecessor left.
  Table working;
  Table* shown = &data_arr;
  for (;;) {
    Perceptron perceptron(input_dimensionality);
    TrainResult r = perceptron.train(*shown, hidden_budget(shown->rows()), verbose, bias_class);
    const double shown_acc = perceptron.validate(*shown);
    // A neuron right on 1% of its rows or fewer is not kept, but the rows it left still become the
    // next neuron's table. The loop can therefore end only on an accepted neuron or by an
    // exception.
    const bool accepted = shown_acc > 0.01;
    if (accepted) {
      input_layer_perceptrons.push_back(perceptron);
      progress_row(input_layer_perceptrons.size(), shown_acc, perceptron.validate(data_arr),
                   perceptron.validate(val_arr), r.unlearned.rows());
      // The new neuron is already in the list, so this asks whether yet another would fit. With d
      // = 4 and a bound of 19, two neurons allow a third (19 is not above 19); after it the count
      // would be 25 and growth stops.
      if (r.done || MEC_if_add_neuron() > Upper_Bound_MEC) break;
    }
    // This replaces the table that shown points to from the second pass on, so everything that
    // needs the old rows, such as shown_acc, must be computed above.
    working = std::move(r.unlearned);
    shown = &working;
  }
  // A single neuron is the whole network: output_perceptron stays empty, which forward takes as
  // the sign to use the first neuron's answer directly.
  if (input_layer_perceptrons.size() <= 1) return {0.0, since};

  Table transformed_train_arr = transform_arr(input_layer_perceptrons, data_arr);
  const Table transformed_val_arr = transform_arr(input_layer_perceptrons, val_arr);
  (void)transformed_val_arr;  // handed to the output neuron's training, which does not use it
  output_perceptron.emplace(static_cast<int64_t>(input_layer_perceptrons.size()));
  // The output neuron sees every row of data_arr in hidden form, not just those the last hidden
  // neuron left, and its budget follows that row count.
  const TrainResult r = output_perceptron->train(transformed_train_arr, output_budget(transformed_train_arr.rows()),
                                                 verbose, bias_class);
  trained = true;
  return {static_cast<double>(r.unlearned.rows()), since};
}

bool AutoSizingNN::forward(const Features& x) const {
  if (input_layer_perceptrons.empty()) throw std::out_of_range("the network has no hidden neuron");
  if (!output_perceptron) return input_layer_perceptrons.front().forward(x);
  return output_perceptron->forward(hidden_features(input_layer_perceptrons, x));
}

std::pair<double, std::vector<double>> AutoSizingNN::validate(const Table& data_arr) const {
  if (data_arr.rows() == 0) throw std::invalid_argument("validate: the table has no rows, so no accuracy");
  const Eigen::Index d = data_arr.cols() - 1;
  double correct = 0.0;
  std::vector<double> per_row;
  for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
    // The prediction is compared as exactly 0 or 1, so a row with any other label counts as wrong.
    const double pred = forward(data_arr.row(r).head(d)) ? 1.0 : 0.0;
    per_row.push_back(pred == data_arr(r, d) ? 1.0 : 0.0);
    correct += per_row.back();
  }
  return {correct / static_cast<double>(data_arr.rows()), per_row};
}

Network AutoSizingNN::to_network() const {
  const auto n = input_layer_perceptrons.size();
  const auto d = input_dimensionality;
  if (n == 0) throw std::runtime_error("the network has no hidden neuron to save");
  Network net;
  if (n == 1) {
    const Perceptron& p = input_layer_perceptrons.front();
    // In a neuron's weights, entry 0 is the bias and the last d entries belong to the inputs. No
    // ReLU follows, as there is no second linear layer.
    net.layers.push_back(Layer::linear(p.weights.tail(d).transpose(), p.weights.head(1), wider(!p.single)));
    return net;
  }
  std::vector<int64_t> not_deadlist;
  bool any_double = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Perceptron& p = input_layer_perceptrons[i];
    if (p.is_Dead()) {
      info("Pruning neuron " + std::to_string(i + 1) + " which is \"Dead\"");
      continue;
    }
    // Positions are kept from 1 so that they index the output neuron's weights directly, past its
    // bias at 0. If the second of three neurons is dead, the list is 1, 3: the hidden rows come
    // from neurons 0 and 2 and the output weights from entries 1 and 3.
    not_deadlist.push_back(static_cast<int64_t>(i + 1));
    any_double = any_double || !p.single;
  }
  if (not_deadlist.empty()) throw std::runtime_error("every hidden neuron of the network is dead");
  if (!output_perceptron) throw std::runtime_error("the network has no output neuron to save");
  const auto h = static_cast<Eigen::Index>(not_deadlist.size());
  info("List of \"living\" neurons: " + number_list(not_deadlist));
  Eigen::MatrixXd w_h(h, d), w_o(1, h);
  Eigen::VectorXd b_h(h);
  for (Eigen::Index r = 0; r < h; ++r) {
    const auto pos = not_deadlist[static_cast<std::size_t>(r)];
    const Perceptron& p = input_layer_perceptrons[static_cast<std::size_t>(pos - 1)];
    w_h.row(r) = p.weights.tail(d).transpose();
    b_h[r] = p.weights[0];
    w_o(0, r) = output_perceptron->weights[pos];
  }
  net.layers.push_back(Layer::linear(w_h, b_h, wider(any_double)));
  net.layers.push_back(Layer::relu());
  net.layers.push_back(
      Layer::linear(w_o, output_perceptron->weights.head(1), wider(!output_perceptron->single), true));
  return net;
}

// ---- more classes ---------------------------------------------------------

AutoSizingNNMulti::AutoSizingNNMulti(int64_t c, int64_t d) : n_classes(c), input_dimensionality(d) {}

// As in the two-class network, but the output layer has n_classes units, each with h + 1 weights
// and a bias. With d = 4, 2 neurons present and 3 classes, that is 3 * 5 + 4 * 3 = 27.
int64_t AutoSizingNNMulti::MEC_if_add_neuron() const {
  const auto h = static_cast<int64_t>(input_layer_perceptrons.size());
  return (h + 1) * (input_dimensionality + 1) + (h + 2) * n_classes;
}

Growth AutoSizingNNMulti::progessive_train(Table& data_arr, const Table& val_arr, bool /*stop_cond*/, bool verbose,
                                           int64_t bias_class, bool dont_log) {
  auto say = [&](const std::string& text) {
    if (!dont_log) info(text);
  };
  const double since = now_seconds();
  std::vector<std::vector<double>> unsolveds;
  say(kHeader);
  int fail_counter = 0;
  Table working;
  Table* shown = &data_arr;
  // Up to 100 classes the limit is 0.01; beyond that it falls to an even share of the classes, so
  // 200 classes give 0.005.
  const double threshold = std::min(0.01, 1.0 / static_cast<double>(n_classes));
  for (;;) {
    const std::string k = std::to_string(input_layer_perceptrons.size());
    const double max_tries = hidden_budget(shown->rows());
    MultiPerceptron perceptron(n_classes, input_dimensionality);
    // The count is of failures in a row, as an accepted neuron resets it. From the third attempt
    // on, each retry starts from zero weights until one is accepted.
    if (fail_counter >= 2) {
      say("Tried too many times... switching from xavier init to zero init.");
      perceptron.zero_weights();
    }
    say("Starting Training of Perceptron " + k);
    TrainResult r = perceptron.train(*shown, max_tries, verbose, bias_class);
    say("Done Training Perceptron " + k);
    // Rows left by rejected attempts are collected too. They serve only the count logged after
    // growth, while training continues from r.unlearned. The pointer range below relies on Table
    // storing each row contiguously.
    for (Eigen::Index i = 0; i < r.unlearned.rows(); ++i) {
      const auto row = r.unlearned.row(i);
      unsolveds.emplace_back(row.data(), row.data() + row.size());
    }
    say("Starting Validation of Perceptron " + k);
    const double shown_acc = perceptron.validate(*shown);
    if (!dont_log) {
      info("Done Validating Perceptron " + k);
      // Measured just for the log line, on the full table rather than the rows shown, and skipped
      // when logging is off.
      const capacity::CapacityResult c = measure(data_arr, n_classes);
      const double worst = *std::min_element(c.classbalance.begin(), c.classbalance.end());
      info("Worst Guess Accuracy" + pyf::float_repr(100.0 * worst) + "%");
    }
    if (shown_acc <= threshold) {
      // The retry does not see the same rows again: it trains on those this failed attempt left
      // unlearned.
      ++fail_counter;
      say("Neuron Creation Failed!");
      say("Accuracy on Data Shown to Perceptron:" + pyf::float_repr(100.0 * shown_acc) + "%");
      say("Retrying...");
    } else {
      input_layer_perceptrons.push_back(perceptron);
      fail_counter = 0;
      const double train_acc = perceptron.validate(data_arr), val_acc = perceptron.validate(val_arr);
      if (!dont_log) progress_row(input_layer_perceptrons.size(), shown_acc, train_acc, val_acc, r.unlearned.rows());
      if (r.done || MEC_if_add_neuron() > Upper_Bound_MEC) break;
    }
    working = std::move(r.unlearned);
    shown = &working;
  }
  if (input_layer_perceptrons.size() <= 1) return {0.0, since};

  // A row left by several neurons is in the list once for each, so duplicates are removed before
  // counting. Equal rows of the table itself also count once.
  const Eigen::Index unsolved = distinct_row_count(std::move(unsolveds));
  Table transformed_train_arr = transform_arr(input_layer_perceptrons, data_arr);
  say(pyf::format("Number of Unsolved Examples Passed to the ONueron: {:.0f}", {static_cast<double>(unsolved)}));
  const Table transformed_val_arr = transform_arr(input_layer_perceptrons, val_arr);
  (void)transformed_val_arr;  // handed to the output neuron's training, which does not use it
  say("Finished Transforming into Hidden Feature Space");
  output_perceptron.emplace(n_classes, static_cast<int64_t>(input_layer_perceptrons.size()));
  const TrainResult r = output_perceptron->train(transformed_train_arr, output_budget(transformed_train_arr.rows()),
                                                 verbose, bias_class);
  trained = true;
  return {static_cast<double>(r.unlearned.rows()), since};
}

int64_t AutoSizingNNMulti::forward(const Features& x) const {
  if (input_layer_perceptrons.empty()) throw std::out_of_range("the network has no hidden neuron");
  if (!output_perceptron) return input_layer_perceptrons.front().forward(x);
  return output_perceptron->forward(hidden_features(input_layer_perceptrons, x));
}

double AutoSizingNNMulti::validate(const Table& data_arr) const {
  if (data_arr.rows() == 0) throw std::invalid_argument("validate: the table has no rows, so no accuracy");
  const Eigen::Index d = data_arr.cols() - 1;
  double correct = 0.0;
  for (Eigen::Index r = 0; r < data_arr.rows(); ++r) {
    // forward returns a whole class index, so a label with a fraction never matches, although
    // class_count would truncate it.
    if (static_cast<double>(forward(data_arr.row(r).head(d))) == data_arr(r, d)) correct += 1.0;
  }
  return correct / static_cast<double>(data_arr.rows());
}

Network AutoSizingNNMulti::to_network() const {
  const auto n = input_layer_perceptrons.size();
  const auto d = input_dimensionality;
  if (n == 0) throw std::runtime_error("the network has no hidden neuron to save");
  Network net;
  if (n == 1) {
    const MultiPerceptron& p = input_layer_perceptrons.front();
    // The weights hold one row per class, with the biases in column 0 and the inputs after it, so
    // this layer has one output per class.
    net.layers.push_back(Layer::linear(p.weights.rightCols(d), p.weights.col(0), wider(!p.single)));
    return net;
  }
  if (!output_perceptron) throw std::runtime_error("the network has no output neuron to save");
  std::vector<int64_t> living;
  const auto h = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd w_h(h, d);
  Eigen::VectorXd b_h(h);
  bool any_double = false;
  for (Eigen::Index r = 0; r < h; ++r) {
    const MultiPerceptron& p = input_layer_perceptrons[static_cast<std::size_t>(r)];
    // A hidden unit is the neuron's class average.
    w_h.row(r) = p.weights.rightCols(d).colwise().mean();
    // The bias is averaged over the classes just like the input weights: class biases 1, 2 and 6
    // give the hidden unit a bias of 3.
    b_h[r] = p.weights.col(0).mean();
    any_double = any_double || !p.single;
    // No neuron is pruned here, so the list runs from 1 to n and the output neuron's last h
    // columns line up with the hidden rows unchanged.
    living.push_back(r + 1);
  }
  info("List of \"living\" neurons: " + number_list(living));
  net.layers.push_back(Layer::linear(w_h, b_h, wider(any_double)));
  net.layers.push_back(Layer::relu());
  const MultiPerceptron& o = *output_perceptron;
  net.layers.push_back(Layer::linear(o.weights.rightCols(h), o.weights.col(0), wider(!o.single)));
  return net;
}

}  // namespace tessaro::network
