// The timed priming trial: a few epochs of plain mini-batch training whose
// wall-clock time the priming-time and rigor-time estimates scale up; and
// predict_sgd_time, the priming-time estimate command.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/perceptron.h"
#include "network/priming.h"
#include "network/torch_engine.h"

namespace tessaro::tools::predict_sgd_time {

using network::torch_engine::Engine;
using network::torch_engine::FloatTable;

struct TrialResult {
  double best_acc = 0;      // the score of the kept weights
  double time_elapsed = 0;  // seconds, to the end of the last epoch
};

// Trains the engine's started network max_epochs epochs (at least one) of
// b_per_e uniform mini-batches of batch_size rows, validating after each
// and keeping the best weights (by the validation accuracy, or from ten
// validation rows on by a score that weighs it twice against the epoch's
// training accuracy); the network ends holding them, in evaluation mode.
// min_train_acc and epsilon take no part. A zero batch size, zero batches
// per epoch or a validation table without rows throws "division by zero".
TrialResult train_model(Engine& engine, network::priming::PlateauSchedule& scheduler, const FloatTable& train,
                        const FloatTable& val, int64_t max_epochs, double min_train_acc, double epsilon,
                        int64_t batch_size = 32, int64_t b_per_e = 10000);

// A table as the engine takes it: 32-bit values, row-major.
FloatTable float_table(const network::Table& t);

// The trial's network when no grown one is given: inputs -> hidden (ReLU)
// -> outputs, Xavier-uniform weights, zero biases.
network::Network trial_network(int64_t inputs, int64_t hidden, int64_t outputs);

// Loads net into the engine with both tables, on the device when
// rows x cols + cols x (first layer's width) x size_factor < 20000000 (a
// copy that does not fit leaves the tables in host memory), and starts
// Adam at lr.
void set_up_trial(Engine& engine, const network::Network& net, const FloatTable& train, const FloatTable& val,
                  int64_t size_factor, double lr);

// predict_sgd_time MODELFILE TRAININGFILE VALFILE [-b B] [-b_per_e N]
// [-num_seeds S] [-json].
void run(const std::vector<std::string>& args);

}  // namespace tessaro::tools::predict_sgd_time
