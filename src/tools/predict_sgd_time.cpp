// predict_sgd_time MODELFILE TRAININGFILE VALFILE: how long priming the
// network will take here, from a timed four-epoch trial scaled by the class
// count.
#include "tools/predict_sgd_time.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "capacity/result.h"
#include "core/logging.h"
#include "core/logme.h"
#include "network/builder.h"
#include "network/init.h"
#include "network/preprocess.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/rng.h"
#include "tools/predict_build_time.h"
#include "tools/system_meter.h"

namespace tessaro::tools::predict_sgd_time {
namespace {

namespace te = network::torch_engine;
using network::now_seconds;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// Floating division by zero would yield an infinity or not-a-number and carry on into the
// estimate, so it is turned into an exception here.
double divide(double a, double b) {
  if (b == 0) throw std::domain_error("division by zero");
  return a / b;
}

// Share of the table's rows whose predicted class is their label.
double accuracy(const std::vector<int64_t>& predicted, const FloatTable& t) {
  // The predicted class is converted to float because the table holds its labels as 32-bit values.
  // A table without rows leaves both counts at zero and divide throws.
  int64_t correct = 0;
  for (int64_t r = 0; r < t.rows; ++r) correct += static_cast<float>(predicted[static_cast<std::size_t>(r)]) == t.label(r);
  return divide(static_cast<double>(correct), static_cast<double>(t.rows));
}

}  // namespace

// Each epoch trains on b_per_e batches, predicts the validation rows and keeps the weights if
// their score is no worse than the best so far. The scheduler and the engine both carry state
// between epochs, so a caller wanting an independent trial must set up both afresh.
TrialResult train_model(Engine& engine, network::priming::PlateauSchedule& scheduler, const FloatTable& train,
                        const FloatTable& val, int64_t max_epochs, double /*min_train_acc*/, double /*epsilon*/,
                        int64_t batch_size, int64_t b_per_e) {
  if (batch_size < 0) throw std::invalid_argument("negative dimensions are not allowed");
  // A zero batch is refused before any work is done, but only when a batch would be drawn. With
  // zero batches per epoch, the division for epoch_acc throws instead.
  if (batch_size == 0 && b_per_e > 0) throw std::domain_error("division by zero");
  const double since = now_seconds();
  // The starting weights are kept first, so restore at the end has something to go back to even if
  // no epoch improves on them.
  engine.keep();
  // The untrained network's validation accuracy is the bar for the first epoch. This prediction
  // lies inside the timed span, and an empty validation table already fails here.
  double best_acc = accuracy(engine.predict(te::Which::Val), val);
  const double n_val = static_cast<double>(val.rows), n_train = static_cast<double>(train.rows);
  double e_loss = 0, epoch_acc = 0;
  network::priming::BatchRequest request;
  request.batch_size = batch_size;
  // The loop has no condition of its own and leaves at the bottom, which is why one epoch runs
  // even when max_epochs is zero.
  for (int64_t epoch = 0;;) {
    info("Prediction Epoch " + std::to_string(epoch));
    // Training phase.
    if (epoch > 1) engine.set_lr(scheduler.step(e_loss, engine.lr()));
    e_loss = 0;
    engine.train(true);
    double correct_val = 0;
    for (int64_t b = 0; b < b_per_e; ++b) {
      // The count starts anew for each batch, and its share of the batch is added to correct_val.
      // The sum divided by b_per_e is then the mean training accuracy of the epoch.
      int64_t correct = 0;
      e_loss += engine.step(network::priming::make_batch(request, train), &correct);
      correct_val += divide(static_cast<double>(correct), static_cast<double>(batch_size));
    }
    epoch_acc = divide(correct_val, static_cast<double>(b_per_e));
    // Test phase.
    engine.train(false);
    // The engine has left training mode before this prediction and returns to it at the top of the
    // next epoch.
    const double val_acc = accuracy(engine.predict(te::Which::Val), val);
    if (val.rows >= 10) {
      // With 800 training and 100 validation rows, accuracies of 0.9 and 0.8 give (2 * 100 * 0.8 +
      // 800 * 0.9) / 1000 = 0.88.
      const double score = (2 * n_val * val_acc + n_train * epoch_acc) / (n_train + 2 * n_val);
      // A tie goes to the later weights. A network with under one percent validation accuracy is
      // not kept, however well it does on the training rows.
      if (score >= best_acc && val_acc >= 0.01) {
        best_acc = score;
        engine.keep();
      }
    } else if (val_acc >= best_acc) {
      // With fewer than ten validation rows the training accuracy is left out, and best_acc holds
      // a plain validation accuracy.
      best_acc = val_acc;
      engine.keep();
    }
    if (++epoch >= max_epochs) break;
  }
  // The clock is read before restore, so putting the best weights back does not lengthen the
  // measured time.
  const double time_elapsed = now_seconds() - since;
  engine.restore();
  return {best_acc, time_elapsed};
}

FloatTable float_table(const network::Table& t) {
  FloatTable out;
  out.rows = t.rows();
  out.cols = t.cols();
  // The vector gets its full size before Eigen maps it, because a map writes into existing memory
  // and cannot grow it. The assignment through the map narrows the values and lays them out row by
  // row whatever order the source uses.
  out.values.assign(static_cast<std::size_t>(t.size()), 0.0f);
  Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(out.values.data(), t.rows(),
                                                                                     t.cols()) = t.cast<float>();
  return out;
}

network::Network trial_network(int64_t inputs, int64_t hidden, int64_t outputs) {
  // The weight matrix has one row per output and one column per input, so the flat values are read
  // with out rows and in columns.
  auto layer = [](int64_t in, int64_t out) {
    const std::vector<float> w = network::init::xavier_uniform(out, in);
    // The map only looks at w. Storing the cast in a MatrixXd makes a copy, so nothing refers to w
    // after the lambda returns.
    const Eigen::MatrixXd weight =
        Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(w.data(), out, in)
            .cast<double>();
    return network::Layer::linear(weight, Eigen::VectorXd::Zero(out), network::DType::Float32);
  };
  network::Network net;
  // A braced list is evaluated from left to right, so the hidden layer draws its weights before
  // the output layer. Swapping the calls could change which random values each one gets.
  net.layers = {layer(inputs, hidden), network::Layer::relu(), layer(hidden, outputs)};
  return net;
}

void set_up_trial(Engine& engine, const network::Network& net, const FloatTable& train, const FloatTable& val,
                  int64_t size_factor, double lr) {
  engine.load(net);
  const int64_t width = net.layers.front().out_features;
  // Only the training table counts, label column included. For 1000 rows, 11 columns, a width of
  // 50 and a factor of 33 the size is 11000 + 18150 = 29150, far below the limit.
  const double size = static_cast<double>(train.rows * train.cols) +
                      static_cast<double>(train.cols) * static_cast<double>(width) * static_cast<double>(size_factor);
  engine.set_tables(train, val, size < 20000000.0);
  engine.start(te::Optimizer::Adam, lr);
}

// Loads the tables and a network, times the trial and prints the scaled result. Option parsing
// stands outside the try block, so its errors do not pass through end_failed.
void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  support::options::Parser parser("predict_sgd_time", "Train PyTorch model generated by Velmora(tm)");
  parser.add_positional("MODELFILE", "Filename of model (produced by Velmora(tm))");
  parser.add_positional("TRAININGFILE", "Cleaned training data as CSV (produced by Velmora(tm))");
  parser.add_positional("VALFILE", "Cleaned validation data as CSV (produced by Velmora(tm))");
  parser.add({"b", true, false, "64", "batch size(increase from 100 if you have a GPU to speed up training)"});
  parser.add({"b_per_e", true, false, "1000", "minibatches per epoch"});
  parser.add({"num_seeds", true, false, "1", "Increase this to trade off higher accuracy for compute time"});
  parser.add({"json", false, false, "", "report measurements as json"});
  parser.parse(args);
  const long long b = parser.get_int("b"), b_per_e = parser.get_int("b_per_e");
  parser.get_int("num_seeds");
  const std::string program = system_meter::host_program(), trainingfile = parser.get("TRAININGFILE");
  const std::string modelfile = parser.get("MODELFILE");
  try {
    info("Starting " + program + " on " + trainingfile);
    // The tensor library loads before the clock starts, as a module would.
    const std::unique_ptr<Engine> engine = te::make();
    support::rng::global().seed_(0);
    // This clock covers reading both tables, obtaining the network and setting up the engine. The
    // sum enters the estimate once, unscaled by the class count.
    const double load_since = now_seconds();
    network::Table train = network::read_table(trainingfile);
    const int64_t n_classes = network::class_count(train);
    network::Network net;
    // A missing model file is not an error: a network sized from the measured capacity takes its
    // place.
    if (std::filesystem::exists(modelfile)) {
      net = network::load(modelfile);
    } else {
      const capacity::CapacityResult results = network::measure(train, n_classes);
      // The checked division refuses a table that has only a label column. A capacity of 57 over
      // 10 inputs gives a width of 5 before the cap.
      int64_t decpts = static_cast<int64_t>(
          std::trunc(divide(static_cast<double>(results.capacity), static_cast<double>(train.cols() - 1))));
      decpts = std::min(decpts, predict_build_time::width_cap(train.rows(), n_classes));
      net = trial_network(train.cols() - 1, decpts, 1);
    }
    const FloatTable train_f = float_table(train);
    const FloatTable val_f = float_table(network::read_table(parser.get("VALFILE")));
    set_up_trial(*engine, net, train_f, val_f, 66, 0.001);
    network::priming::PlateauSchedule plateau_scheduler(0.5, 4);
    const double load_time_elapsed = now_seconds() - load_since;

    const double timey = train_model(*engine, plateau_scheduler, train_f, val_f, 4, 0.999, 0.001,
                                     std::min<int64_t>(b, train_f.rows), b_per_e)
                             .time_elapsed;
    const double k = static_cast<double>(n_classes);
    // Only the trial time is scaled, and the 1.15 margin covers the load time too. Two seconds
    // over three classes give 75 * ln(3) plus the load time, all times 1.15.
    const double maximal_train_time = (((timey * k) * predict_build_time::ln(k)) * 12.5 + load_time_elapsed) * 1.15;
    info("Priming will complete in at most " + network::dhms(maximal_train_time));
    std::cout << predict_build_time::time_estimate("estimate_priming_sec", maximal_train_time, parser.has("json"))
              << '\n';
    // Flushed so that the estimate has left the buffer before the closing log line.
    std::cout.flush();
    info("Ending " + program);
  } catch (const support::ToolExit&) {
    throw;
  } catch (const std::exception& e) {
    system_meter::end_failed(program, e);
  }
}

}  // namespace tessaro::tools::predict_sgd_time
