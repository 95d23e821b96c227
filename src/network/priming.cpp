/*
 * Trains a network in epochs of random mini-batches and leaves it with the best weights seen on
 * the validation table. Each epoch adjusts the learning rate from the previous loss, takes a
 * number of steps on freshly drawn rows, predicts both tables and keeps the weights if the
 * validation score improved. That score is the accuracy, or the true-positive rate of one class
 * when a class is favoured or the batches are balanced. The engine holds both the live and the
 * kept weights, so a first keep has to precede training and a restore has to end it. Batches come
 * from the process-wide generator, so the order of the draws affects the result.
 */
#include "network/priming.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <set>
#include <stdexcept>

#include "core/logging.h"
#include "network/builder.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "support/interrupt.h"

namespace tessaro::network::priming {
namespace {

namespace pyf = support::pyformat;
using torch_engine::Which;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- mini-batches ----------------------------------------------------------

// m positions drawn uniformly, with replacement, from `from`.
std::vector<int64_t> draw(const std::vector<int64_t>& from, int64_t m, int64_t cls) {
  // Returning before the test for an empty class means that a class without rows is an error only
  // when rows are really asked of it.
  if (m <= 0) return {};
  if (from.empty())
    throw std::runtime_error("cannot draw a mini-batch: class " + std::to_string(cls) + " has no training row");
  std::vector<int64_t> at = support::rng::global().choice(static_cast<int64_t>(from.size()), static_cast<std::size_t>(m));
  // choice yields positions within the list; they are replaced in place by the row numbers stored
  // there.
  for (int64_t& p : at) p = from[static_cast<std::size_t>(p)];
  return at;
}

std::vector<int64_t> uniform_rows(int64_t m, const FloatTable& dataset) {
  if (m <= 0) return {};
  return support::rng::global().randint(0, dataset.rows, static_cast<std::size_t>(m));
}

// Writes a list as Python prints it: {3, 7} becomes [3, 7], and an empty vector [].
std::string list_text(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

std::string lists_text(const std::vector<std::vector<int64_t>>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + list_text(v[i]);
  return s + "]";
}

std::vector<int64_t> labels_present(const std::vector<int64_t>& rows, const FloatTable& dataset) {
  // The set removes repeats and sorts: rows with labels 2, 0, 2 give 0, 2.
  std::set<int64_t> seen;
  for (int64_t r : rows) seen.insert(static_cast<int64_t>(dataset.label(r)));
  return {seen.begin(), seen.end()};
}

std::vector<std::vector<int64_t>> labels_present(const std::vector<std::vector<int64_t>>& draws,
                                                 const FloatTable& dataset) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& d : draws) out.push_back(labels_present(d, dataset));
  return out;
}

// Called only for balanced or favoured batches, so a request for uniform ones may leave
// class_indices unset.
const std::vector<std::vector<int64_t>>& class_lists(const BatchRequest& r) {
  if (!r.class_indices) throw std::invalid_argument("balanced or favoured mini-batches need the rows of each class");
  return *r.class_indices;
}

// ---- measurements ----------------------------------------------------------

enum class Mode { Accuracy, Favored, Minority };

// Labels are stored as floats, so the predicted class is converted to float before the comparison.
int64_t correct(const std::vector<int64_t>& preds, const FloatTable& t) {
  int64_t n = 0;
  for (int64_t r = 0; r < t.rows; ++r) n += static_cast<float>(preds[static_cast<std::size_t>(r)]) == t.label(r);
  return n;
}

// The true-positive rate of class c, in single precision; 0/0 (NaN) when
// the table has no row of c.
float class_rate(const std::vector<int64_t>& preds, const FloatTable& t, int64_t c) {
  int64_t rows = 0, right = 0;
  for (int64_t r = 0; r < t.rows; ++r) {
    if (t.label(r) != static_cast<float>(c)) continue;
    ++rows;
    right += static_cast<float>(preds[static_cast<std::size_t>(r)]) == t.label(r);
  }
  return static_cast<float>(right) / static_cast<float>(rows);
}

// cols = 0 stands for a one-dimensional shape: (10, 4) gives [10, 4] and (10, 0) gives [10].
std::string shape_text(int64_t rows, int64_t cols) {
  return "[" + std::to_string(rows) + (cols > 0 ? ", " + std::to_string(cols) : "") + "]";
}

// 100 x v rounded to two places, as Python's repr writes it.
std::string percent_repr(double v) { return pyf::float_repr(pyf::round(100.0 * v, 2)); }

// Epochs count from 0, so the last one shown is max_epochs - 1: a run of 100 goes from 0/99 to
// 99/99.
std::string epoch_prefix(Mode mode, int64_t epoch, int64_t max_epochs) {
  return pyf::format(mode == Mode::Accuracy ? "Epoch {}/{}          " : "Epoch {}/{}    ", {epoch, max_epochs - 1});
}

}  // namespace

// An empty table would give 0/0; train_model rejects such tables before it gets here.
double accuracy(const std::vector<int64_t>& preds, const FloatTable& t) {
  return static_cast<double>(correct(preds, t)) / static_cast<double>(t.rows);
}

// The first call only sets the reference. After that a score must exceed the best by more than
// delta to reset the counter. With patience 3 and delta 0, the scores 80, 80, 79, 80 raise the
// counter to 3 and set early_stop on the fourth call. Nothing here clears early_stop again.
void EarlyStopping::step(double val_acc) {
  if (!best_score) {
    best_score = val_acc;
  } else if (val_acc <= *best_score + delta) {
    if (++counter >= patience) early_stop = true;
  } else {
    best_score = val_acc;
    counter = 0;
  }
}

double PlateauSchedule::step(double metric, double lr) {
  constexpr double threshold = 1e-4, eps = 1e-8, min_lr = 0.0;
  // Lower is better, and the gain must be relative: after a best of 2.0 only a metric below 1.9998
  // counts as progress.
  if (metric < best_ * (1.0 - threshold)) {
    best_ = metric;
    num_bad_epochs_ = 0;
  } else {
    ++num_bad_epochs_;
  }
  // With a patience of 2 the third call without progress cuts the rate. The count then restarts,
  // so the next cut needs three more such calls.
  if (num_bad_epochs_ <= patience_) return lr;
  num_bad_epochs_ = 0;
  const double reduced = std::max(lr * factor_, min_lr);
  // A cut of at most 1e-8 is not applied: a rate of 1e-8 with factor 0.1 would fall by only 9e-9
  // and stays as it is.
  return lr - reduced > eps ? reduced : lr;
}

// Returns row numbers of dataset, which may repeat because the draws are with replacement. When
// balance and favor_class are both set, balance decides. The order of the draws fixes which random
// numbers each part gets, so moving one changes the batches that follow.
std::vector<int64_t> make_batch(const BatchRequest& r, const FloatTable& dataset) {
  if (!r.balance && r.favor_class == -1) {
    std::vector<int64_t> indy = uniform_rows(r.batch_size, dataset);
    if (r.first_batch) info("Using Regular Randomly Sampled Mini-Batches");
    return indy;
  }
  const auto& lists = class_lists(r);
  const auto n_classes = static_cast<int64_t>(lists.size());
  std::vector<std::vector<int64_t>> per_class;
  std::vector<int64_t> indys, favored;
  int64_t leftovers = 0;
  if (r.balance) {
    if (r.first_batch) info("Using Balanced Mini-Batches");
    // A batch of 10 over 3 classes takes 3 rows of each and leaves 10 % 3 = 1 to be drawn from the
    // whole table. A batch smaller than the number of classes takes 0 per class and consists of
    // leftovers only.
    const int64_t indices_per_class = r.batch_size / n_classes;
    for (int64_t c = 0; c < n_classes; ++c) per_class.push_back(draw(lists[c], indices_per_class, c));
    leftovers = r.batch_size % n_classes;
  } else {
    // Checked here because favor_class indexes lists below; -1 without balance has already left
    // through the uniform branch.
    if (r.favor_class < 0 || r.favor_class >= n_classes)
      throw std::out_of_range("the favoured class " + std::to_string(r.favor_class) + " is not among the " +
                              std::to_string(n_classes) + " classes of the training table");
    if (r.first_batch) info("Using Mini-Batches that favor class " + std::to_string(r.favor_class));
    // The favoured class counts as two of n_classes + 1 shares: a batch of 64 over 3 classes has
    // four shares, so 32 rows come from the favoured class and 16 from each of the other two, with
    // no leftover.
    const double favored_perc = 2.0 / static_cast<double>(n_classes + 1);
    const double unfavored_perc = 1.0 / static_cast<double>(n_classes + 1);
    const auto for_favored = static_cast<int64_t>(static_cast<double>(r.batch_size) * favored_perc);
    const auto indices_per_class = static_cast<int64_t>(static_cast<double>(r.batch_size) * unfavored_perc);
    favored = draw(lists[r.favor_class], for_favored, r.favor_class);
    for (int64_t c = 0; c < n_classes; ++c)
      if (c != r.favor_class) per_class.push_back(draw(lists[c], indices_per_class, c));
    leftovers = r.batch_size % (n_classes + 1);
  }
  // Drawn after the class rows, from all rows regardless of class; with no leftovers nothing is
  // drawn.
  const std::vector<int64_t> leftoverindy = uniform_rows(leftovers, dataset);
  for (const auto& d : per_class) indys.insert(indys.end(), d.begin(), d.end());
  indys.insert(indys.end(), leftoverindy.begin(), leftoverindy.end());
  indys.insert(indys.end(), favored.begin(), favored.end());
  if (r.first_batch) {
    info("First Batches Indices:");
    if (r.balance) {
      info("Randomly sampled indices per class:" + lists_text(per_class));
      info("Classes present:" + lists_text(labels_present(per_class, dataset)));
    } else {
      info("Randomly sampled indices per nonfavored class:" + lists_text(per_class));
      info("Classes present:" + lists_text(labels_present(per_class, dataset)));
      info("Randomly sampled indices for favored class:" + lists_text({favored}));
      info("Classes present:" + lists_text({labels_present(favored, dataset)}));
    }
    info("Leftover random indices:" + (leftovers > 0 ? lists_text({leftoverindy}) : std::string("[]")));
  }
  return indys;
}

TrainResult train_model(Engine& engine, PlateauSchedule& scheduler, const FloatTable& train, const FloatTable& val,
                        EarlyStopping& early_stopping, const TrainArgs& a) {
  if (a.favor_class < -1)
    throw std::invalid_argument("the favoured class must be -1 (none) or a class id, not " +
                                std::to_string(a.favor_class));
  // The progress figure divides by max_epochs - 1, which would be 0.
  if (a.json && a.max_epochs == 1)
    throw std::invalid_argument("JSON progress needs at least two epochs, and max_epochs is 1");
  if (train.rows == 0 || val.rows == 0) throw std::invalid_argument("the training and validation tables need rows");
  // A favoured class outranks balance here, although make_batch lets balance win: with both set,
  // the batches are balanced and the favoured class's rate decides which weights are kept.
  const Mode mode = a.favor_class == -1 && !a.balance ? Mode::Accuracy
                    : a.favor_class >= 0              ? Mode::Favored
                                                      : Mode::Minority;

  const double since = now_seconds();
  // The gain over best_guess that the fifth epoch must show: a best_guess of 0.5 gives 0.05, so a
  // training accuracy below 0.55 ends the run; a best_guess of 0.9 asks for 0.91.
  const double min_improvement_no_restart = 0.1 * (1.0 - a.best_guess);
  int64_t beat_max_for = 0;
  // Keeps the starting weights, so that the restore at the end has something to return to even if
  // no epoch improves on them.
  engine.keep();
  int64_t epoch = 0;

  std::vector<int64_t> valpreds = engine.predict(Which::Val);
  double val_acc = accuracy(valpreds, val);
  double best_acc = val_acc, best_acc_to_report = val_acc;
  std::vector<int64_t> trainpreds = engine.predict(Which::Train);
  double best_train_acc = accuracy(trainpreds, train);
  const bool one_output = engine.network().out_features() == 1;
  info("Val Tensor Shape: " + shape_text(val.rows, val.cols));
  info("Train Tensor Shape: " + shape_text(train.rows, train.cols));
  info("Train Predictions Tensor Shape: " + shape_text(train.rows, one_output ? 1 : 0));
  info("Val Predictions Tensor Shape: " + shape_text(val.rows, one_output ? 1 : 0));

  float val_TPR_for_favored_class = 0, val_TPR_for_minority_class = 0;
  // The best rates start at 0 and not at the rate of the starting weights, so the first epoch with
  // a rate above 0 is kept even if the network had a higher one before training.
  double best_val_TPR_for_favored_class = 0.0, best_val_TPR_for_minority_class = 0.0;
  if (a.favor_class >= 0) {
    val_TPR_for_favored_class = class_rate(valpreds, val, a.favor_class);
    best_acc_to_report = 0.0;
  }
  if (a.balance) {
    val_TPR_for_minority_class = class_rate(valpreds, val, a.minority_class);
    best_acc_to_report = 0.0;
  }
  bool first_batchy = true;

  std::string line = epoch_prefix(mode, -1, a.max_epochs) + pyf::format("lr: {:.2e}", {engine.lr()}) +
                     pyf::format(", val_acc: {:.2f}", {pyf::round(100.0 * val_acc, 2)}) + "%";
  if (mode == Mode::Favored)
    line += pyf::format(", val_favored_class_TPR: {:.2f}", {pyf::round(100.0 * val_TPR_for_favored_class, 2)}) + "%";
  if (mode == Mode::Minority)
    line += pyf::format(", val_minority_class_TPR: {:.2f}", {pyf::round(100.0 * val_TPR_for_minority_class, 2)}) + "%";
  info(line);

  float e_loss = 0.0f;
  double epoch_acc = 0.0, train_TPR = 0.0;
  // A template with first_batch off; each step copies it and sets the flag, so the sampling
  // details are logged for the first batch alone.
  const BatchRequest request{a.batch_size, a.balance, a.class_indices, a.favor_class, false};
  for (;;) {
    // Train phase.
    if (epoch > 1) engine.set_lr(scheduler.step(e_loss, engine.lr()));
    // Cleared only after the scheduler has read the previous epoch's sum. Epochs 0 and 1 run at
    // the starting rate; epoch 2 is the first to consult the scheduler, with the loss of epoch 1.
    e_loss = 0.0f;
    engine.train(true);
    for (int64_t b = 0; b < a.b_per_e; ++b) {
      support::interrupt::stop_point();
      BatchRequest r = request;
      r.first_batch = first_batchy;
      first_batchy = false;
      // The loss is a sum over the epoch's batches, not a mean, so its size grows with b_per_e.
      e_loss += engine.step(make_batch(r, train));
    }
    trainpreds = engine.predict(Which::Train);
    epoch_acc = accuracy(trainpreds, train);
    if (mode != Mode::Accuracy)
      train_TPR = class_rate(trainpreds, train, mode == Mode::Favored ? a.favor_class : a.minority_class);
    // Tested once, in the fifth epoch, and only while restarts remain. This exit comes before the
    // validation step and skips the restore, so the engine keeps its latest weights and both
    // scores are returned as -1.
    if (a.num_restarts > 0 && epoch == 4 && epoch_acc < a.best_guess + min_improvement_no_restart)
      return TrainResult{true, -1, -1};

    // Test phase.
    engine.train(false);
    valpreds = engine.predict(Which::Val);
    val_acc = accuracy(valpreds, val);
    if (a.favor_class >= 0) val_TPR_for_favored_class = class_rate(valpreds, val, a.favor_class);
    if (a.balance) val_TPR_for_minority_class = class_rate(valpreds, val, a.minority_class);

    // Keeping the best weights.
    if (mode == Mode::Accuracy) {
      // Strict, so among epochs of equal accuracy the weights of the earliest stay.
      if (val_acc > best_acc) {
        best_acc = val_acc;
        best_train_acc = epoch_acc;
        best_acc_to_report = val_acc;
        engine.keep();
      }
    } else {
      const bool favored = mode == Mode::Favored;
      info(favored ? "Checking wether favored class TPR improved..." : "Checking wether minority class TPR improved...");
      const double rate = favored ? val_TPR_for_favored_class : val_TPR_for_minority_class;
      double& best_rate = favored ? best_val_TPR_for_favored_class : best_val_TPR_for_minority_class;
      // Equal rates are decided by validation accuracy, compared with that of the weights kept so
      // far. If val has no row of the class, the rate is NaN, both tests fail and the starting
      // weights stay kept.
      if (rate > best_rate || (rate == best_rate && val_acc > best_acc)) {
        best_rate = rate;
        engine.keep();
        best_acc = val_acc;
        best_acc_to_report = rate;
        // In these modes the training figure returned at the end is a true-positive rate, not an
        // accuracy.
        best_train_acc = train_TPR;
      }
    }

    // Reports.
    if (a.json) {
      // Epoch 4 of 11 gives 100 * 4 / 10 = 40, and the last epoch gives 100.
      const double progress = 100.0 * static_cast<double>(epoch) / static_cast<double>(a.max_epochs - 1);
      std::cout << "{\"Epoch\":" << epoch << ", \"Train_acc\":" << percent_repr(epoch_acc)
                << ", \"Val_acc\":" << percent_repr(val_acc)
                << ", \"Progress_percent\":" << pyf::float_repr(pyf::round(progress, 2)) << "}" << std::endl;
    }
    line = epoch_prefix(mode, epoch, a.max_epochs) + pyf::format("lr: {:.2e}", {engine.lr()}) +
           pyf::format(", train_acc: {:.2f}", {100.0 * epoch_acc}) + "%, " +
           pyf::format("train_loss: {:.3f}", {static_cast<double>(e_loss)}) +
           pyf::format(", val_acc: {:.2f}", {100.0 * val_acc}) + "%";
    if (mode != Mode::Accuracy) {
      const bool favored = mode == Mode::Favored;
      line += pyf::format(favored ? ", train_TPR_for_favored_class: {:.2f}" : ", train_TPR_for_minority_class: {:.2f}",
                          {100.0 * train_TPR}) +
              "%" +
              pyf::format(", val_TPR: {:.2f}",
                          {100.0 * (favored ? val_TPR_for_favored_class : val_TPR_for_minority_class)}) +
              "%";
    }
    info(line);

    // Early stopping and the stop rules.
    early_stopping.step(pyf::round(100.0 * val_acc, 2));
    // Counted up before the test, so epochs 0 to max_epochs - 1 run, and at least one runs
    // whatever max_epochs is.
    ++epoch;
    if (epoch >= a.max_epochs || early_stopping.early_stop) break;
    if ((mode == Mode::Accuracy ? epoch_acc : train_TPR) > a.min_train_acc) ++beat_max_for;
    // The count is never reset, so the sixth epoch above min_train_acc ends training even if the
    // six were not consecutive.
    if (beat_max_for > 5) break;
  }

  const std::string completed = "Priming completed in " + dhms(now_seconds() - since);
  info(completed);
  const std::string best = percent_repr(best_acc_to_report);
  info(std::string(mode == Mode::Accuracy  ? "Best Acc: "
                   : mode == Mode::Favored ? "Best TPR for Favored Class: "
                                           : "Best TPR for Minority Class: ") +
       best + "%");
  std::cout << completed << "\n" << "Best Acc: " << best << "%" << std::endl;
  info("best train acc: " + pyf::float_repr(best_train_acc));
  info("best val acc: " + pyf::float_repr(best_acc));
  // Without this the network would leave with the weights of the last epoch instead of the best
  // ones kept.
  engine.restore();
  return TrainResult{false, best_acc_to_report, best_train_acc};
}

}  // namespace tessaro::network::priming
