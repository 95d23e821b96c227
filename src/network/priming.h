// The priming loop: trains a grown network further in epochs of
// mini-batches, measures it on the whole training and validation tables
// after every epoch, gives a hopeless start up for a fresh one, stops by
// fixed rules and ends with the best weights it saw. The tensor work is the
// engine's (network/torch_engine.h); the choice of rows, the bookkeeping,
// the schedule and the reports are here.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "network/torch_engine.h"

namespace tessaro::network::priming {

using torch_engine::Engine;
using torch_engine::FloatTable;

// Stops training when the validation accuracy it is fed (larger is better)
// has not improved by more than `delta` for `patience` steps in a row.
struct EarlyStopping {
  explicit EarlyStopping(int64_t patience = 50, double delta = 0) : patience(patience), delta(delta) {}
  void step(double val_acc);

  int64_t patience;
  int64_t counter = 0;
  std::optional<double> best_score;
  bool early_stop = false;  // never cleared once set
  double val_acc_min = 0;
  double delta;
};

// Reduce-on-plateau in "min" mode with the usual defaults (relative
// threshold 1e-4, no cooldown, no floor, changes below 1e-8 ignored): after
// more than `patience` steps without a relative improvement the rate is
// multiplied by `factor`.
class PlateauSchedule {
 public:
  PlateauSchedule(double factor, int64_t patience) : factor_(factor), patience_(patience) {}
  // The learning rate after one step with `metric`, given the current one.
  double step(double metric, double lr);

 private:
  double factor_;
  int64_t patience_;
  double best_ = std::numeric_limits<double>::infinity();
  int64_t num_bad_epochs_ = 0;
};

// The rows of one mini-batch, drawn with replacement from the process-wide
// generator (support/rng global()): regular (uniform over all rows),
// balanced (batch_size / n draws from each class, the rest uniform) or
// favouring one class (twice the share of each other class; such a batch
// can hold one row more than asked). class_indices: per class, the
// positions of its rows. The labels of `dataset` are read only for the
// first batch's log.
struct BatchRequest {
  int64_t batch_size = 32;
  bool balance = false;
  const std::vector<std::vector<int64_t>>* class_indices = nullptr;
  int64_t favor_class = -1;
  bool first_batch = false;
};
std::vector<int64_t> make_batch(const BatchRequest& request, const FloatTable& dataset);

struct TrainArgs {
  int64_t max_epochs = 1;
  double min_train_acc = 0.999;
  double epsilon = 0.05;  // accepted, not used
  int64_t batch_size = 32;
  int64_t b_per_e = 10000;
  bool verbose = false;  // accepted, not used
  bool json = false;
  bool balance = false;
  const std::vector<std::vector<int64_t>>* class_indices = nullptr;
  int64_t favor_class = -1;
  int64_t minority_class = 0;
  int64_t num_restarts = 0;
  double best_guess = 0.5;
};

struct TrainResult {
  bool restart = false;  // the start was given up (epoch 4 learned too little)
  double best_acc_to_report = -1;
  double best_train_acc = -1;
};

// The share of rows whose prediction is the row's class.
double accuracy(const std::vector<int64_t>& preds, const FloatTable& t);

// Trains the engine's current network in place (the caller has loaded it
// and called start()). `train` and `val` are the tables the engine holds,
// read here for their labels. Standard output gets the JSON progress lines
// (with json) and the two closing lines; the log gets the rest at info
// level. Throws std::invalid_argument for a favour class below -1, and for
// JSON progress over a single epoch (its percentage would divide by zero).
TrainResult train_model(Engine& engine, PlateauSchedule& scheduler, const FloatTable& train, const FloatTable& val,
                        EarlyStopping& early_stopping, const TrainArgs& args);

}  // namespace tessaro::network::priming
