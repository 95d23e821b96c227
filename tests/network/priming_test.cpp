// The priming loop's parts: early stopping, the plateau schedule, the
// mini-batch maker, and the loop itself on the tensor library's engine.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "core/logging.h"
#include "network/network.h"
#include "network/priming.h"
#include "support/rng.h"

namespace {

namespace pr = tessaro::network::priming;
namespace te = tessaro::network::torch_engine;
using tessaro::network::Layer;
using tessaro::network::Network;

TEST(EarlyStopping, CountsStepsWithoutImprovement) {
  pr::EarlyStopping a(3);
  // The first value sets the best score. The equal 80.0 and the lower 79.5 count as two steps
  // without improvement, so the next one reaches the patience of 3.
  for (double v : {80.0, 80.0, 79.5}) a.step(v);
  EXPECT_FALSE(a.early_stop);
  a.step(80.0);
  EXPECT_TRUE(a.early_stop);
  a.step(81.0);  // an improvement resets the count, never the flag
  EXPECT_EQ(a.counter, 0);
  EXPECT_TRUE(a.early_stop);

  pr::EarlyStopping b(3);
  for (double v : {80.0, 80.5, 80.5, 80.5, 81.0}) b.step(v);
  EXPECT_FALSE(b.early_stop);
  EXPECT_EQ(b.counter, 0);
  EXPECT_EQ(*b.best_score, 81.0);

  // With a margin of 0.5 a score must exceed the best by more than that. 80.5 is exactly 80.0 +
  // 0.5 and counts as flat; 80.51 is an improvement.
  pr::EarlyStopping c(3, 0.5);
  c.step(80.0);
  c.step(80.5);
  EXPECT_EQ(c.counter, 1);
  c.step(80.51);
  EXPECT_EQ(c.counter, 0);

  // With a patience of 0 the first value still only sets the best score; the first repeat stops.
  pr::EarlyStopping zero(0);
  zero.step(50.0);
  EXPECT_FALSE(zero.early_stop);
  zero.step(50.0);
  EXPECT_TRUE(zero.early_stop);

  pr::EarlyStopping nan(2);
  nan.step(1.0);
  nan.step(std::nan(""));  // not comparable: counts as an improvement
  // The NaN has become the best score, so 0.5 is not comparable either and improves again. Had 1.0
  // stayed the best, the counter would now be 1.
  nan.step(0.5);
  EXPECT_EQ(nan.counter, 0);
}

TEST(PlateauSchedule, ReducesAfterMoreThanPatienceFlatSteps) {
  pr::PlateauSchedule s(0.5, 2);
  double lr = 0.1;
  for (double loss : {10.0, 9.0, 9.0, 9.0}) lr = s.step(loss, lr);
  EXPECT_DOUBLE_EQ(lr, 0.1);  // two flat steps are within the patience
  // An improvement must fall below 9 * (1 - 1e-4) = 8.9991. 8.9995 does not, so this is the third
  // flat step, one more than the patience, and the rate is halved.
  lr = s.step(8.9995, lr);    // below the best, but not by 1e-4 of it
  EXPECT_DOUBLE_EQ(lr, 0.05);
  // The count starts over after a reduction, so two more flat steps leave the rate alone.
  for (double loss : {9.0, 9.0}) lr = s.step(loss, lr);
  EXPECT_DOUBLE_EQ(lr, 0.05);
  lr = s.step(5.0, lr);  // a real improvement resets the count
  for (double loss : {5.0, 5.0}) lr = s.step(loss, lr);
  EXPECT_DOUBLE_EQ(lr, 0.05);
  pr::PlateauSchedule tiny(0.5, 0);
  EXPECT_DOUBLE_EQ(tiny.step(1.0, 1e-8), 1e-8);  // steps below 1e-8 are ignored
  // With no patience this flat step would halve the rate to 5e-9. The change is below 1e-8, so the
  // old rate stays.
  EXPECT_DOUBLE_EQ(tiny.step(1.0, 1e-8), 1e-8);
}

// Rows whose label is their class, `per` of each of n classes, in class order.
te::FloatTable labelled(std::vector<int> per_class) {
  te::FloatTable t;
  t.cols = 2;
  for (std::size_t c = 0; c < per_class.size(); ++c)
    for (int i = 0; i < per_class[c]; ++i) {
      // The first column records the row's number before the count goes up, and the label follows
      // as the last column.
      t.values.push_back(static_cast<float>(t.rows));
      t.values.push_back(static_cast<float>(c));
      ++t.rows;
    }
  return t;
}

// Collects the row numbers of each class in ascending order. A class without rows keeps its empty
// list, so an index into the result is still the class number; labels must be below n.
std::vector<std::vector<int64_t>> by_class(const te::FloatTable& t, int n) {
  std::vector<std::vector<int64_t>> out(n);
  for (int64_t r = 0; r < t.rows; ++r) out[static_cast<std::size_t>(t.label(r))].push_back(r);
  return out;
}

std::vector<int64_t> classes_of(const std::vector<int64_t>& rows, const te::FloatTable& t) {
  std::vector<int64_t> out;
  for (int64_t r : rows) out.push_back(static_cast<int64_t>(t.label(r)));
  return out;
}

TEST(MakeBatch, RegularBalancedAndFavouredRows) {
  tessaro::support::rng::global().seed_(0);
  const te::FloatTable t = labelled({30, 20, 10, 5});
  const auto lists = by_class(t, 4);
  // These lists come from a separate table with the same counts as t3, so their row numbers fit
  // it. The batch arguments take the lists by pointer, which is why they are kept in named
  // variables.
  const auto lists3 = by_class(labelled({30, 20, 10}), 3);
  const te::FloatTable t3 = labelled({30, 20, 10});
  const auto lists2 = by_class(labelled({30, 20}), 2);
  const te::FloatTable t2 = labelled({30, 20});

  // The arguments in order start with the batch size, whether to balance, the rows per class, and
  // the favoured class, with -1 for none. Regular sampling needs no lists, so null is accepted
  // here.
  auto regular = pr::make_batch({64, false, nullptr, -1, false}, t);
  EXPECT_EQ(regular.size(), 64u);
  for (int64_t r : regular) EXPECT_TRUE(r >= 0 && r < t.rows);

  // Balanced, 3 classes: 21 of each in class order, then one of any class;
  // a favoured class gets no extra share.
  auto balanced = classes_of(pr::make_batch({64, true, &lists3, 1, false}, t3), t3);
  ASSERT_EQ(balanced.size(), 64u);
  // 64 / 3 gives 21 rows per class, 63 in total, so position i must hold class i / 21. The one row
  // left over may be of any class and is not checked.
  for (int i = 0; i < 63; ++i) EXPECT_EQ(balanced[i], i / 21);
  // Too small for one per class: all uniform.
  EXPECT_EQ(pr::make_batch({2, true, &lists3, -1, false}, t3).size(), 2u);

  struct Case {
    int64_t batch;
    const te::FloatTable* table;
    const std::vector<std::vector<int64_t>>* lists;
    int64_t favor;
    std::vector<std::pair<int64_t, int>> runs;  // (class, count) in order; -1: any class
  };
  // With n classes, the others get batch / (n + 1) rows apiece in class order, then the remainder
  // comes from any class, and the favoured class comes last with 2 * batch / (n + 1). For 64 rows
  // and 4 classes that is 12, a remainder of 4, and 128 / 5 = 25.
  const std::vector<Case> cases = {
      {64, &t2, &lists2, 1, {{0, 21}, {-1, 1}, {1, 42}}},
      {64, &t, &lists, 0, {{1, 12}, {2, 12}, {3, 12}, {-1, 4}, {0, 25}}},
      {30, &t3, &lists3, 2, {{0, 7}, {1, 7}, {-1, 2}, {2, 15}}},
  };
  for (const Case& c : cases) {
    auto got = classes_of(pr::make_batch({c.batch, false, c.lists, c.favor, false}, *c.table), *c.table);
    std::size_t at = 0;
    for (auto [cls, count] : c.runs)
      for (int i = 0; i < count; ++i, ++at) {
        ASSERT_LT(at, got.size());
        // For a run of any class it is enough that the row exists; the position still advances, so
        // the later runs stay aligned.
        if (cls >= 0) {
          EXPECT_EQ(got[at], cls) << "favour " << c.favor << " at " << at;
        }
      }
    EXPECT_EQ(at, got.size());
  }
}

TEST(MakeBatch, EmptyClassAndUnknownFavouredClassFail) {
  const te::FloatTable t = labelled({10, 0, 10});
  const auto lists = by_class(t, 3);
  // 6 / 3 asks for two rows of every class, and class 1 has none to give.
  EXPECT_THROW(pr::make_batch({6, true, &lists, -1, false}, t), std::runtime_error);
  EXPECT_EQ(pr::make_batch({2, true, &lists, -1, false}, t).size(), 2u);  // no draw from the empty list
  // Three classes are numbered 0 to 2, so 3 lies just past the end.
  EXPECT_THROW(pr::make_batch({6, false, &lists, 3, false}, t), std::out_of_range);
  EXPECT_THROW(pr::make_batch({6, true, nullptr, -1, false}, t), std::invalid_argument);
}

// ---- the loop on the tensor library ----------------------------------------

Network two_layer(int64_t d, int64_t h, int64_t k) {
  // The zero weights only give the network its shape: Priming has the engine reinitialize them
  // before training, with the seed already set.
  Network n;
  n.layers.push_back(Layer::linear(Eigen::MatrixXd::Zero(h, d), Eigen::VectorXd::Zero(h), tessaro::network::DType::Float32));
  n.layers.push_back(Layer::relu());
  n.layers.push_back(Layer::linear(Eigen::MatrixXd::Zero(k, h), Eigen::VectorXd::Zero(k), tessaro::network::DType::Float32));
  return n;
}

// Two attributes in [0, 1); class 1 when the first is the larger. With
// `constant`, every row has the same attributes (nothing to learn).
te::FloatTable separable(int rows, bool constant = false) {
  te::FloatTable t;
  t.cols = 3;
  t.rows = rows;
  auto& rng = tessaro::support::rng::global();
  // In constant mode the labels alternate while the attributes are identical. A model answers the
  // same for all rows, so on an even number of rows its accuracy is 0.5 at most. No random numbers
  // are drawn in that mode.
  for (int r = 0; r < rows; ++r) {
    const float a = constant ? 0.5f : static_cast<float>(rng.random_sample());
    const float b = constant ? 0.5f : static_cast<float>(rng.random_sample());
    t.values.insert(t.values.end(), {a, b, static_cast<float>(constant ? r % 2 : a > b)});
  }
  return t;
}

// While an object lives, standard output and the log go to its two string streams. Logging is
// reset and set up again around the swap so that it starts fresh on the redirected stream. The
// tests create it after the engine is prepared, so that they capture the loop alone.
struct Captured {
  std::ostringstream out, log;
  std::streambuf *old_out, *old_err;
  Captured() {
    // This changes the environment of the whole process, and the destructor does not undo it.
    setenv("KIVDEBUG", "INFO", 1);
    tessaro::core::logging::reset();
    old_out = std::cout.rdbuf(out.rdbuf());
    old_err = std::cerr.rdbuf(log.rdbuf());
    tessaro::core::logging::basic_config({tessaro::core::logging::INFO, tessaro::core::logging::Layout::Bare, ""});
  }
  ~Captured() {
    // The old buffers go back before the string streams are destroyed; otherwise the global
    // streams would keep pointing at buffers that are gone.
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    tessaro::core::logging::reset();
  }
  std::size_t count(const std::string& text) const {
    const std::string s = log.str();
    std::size_t n = 0;
    // Counts in the log only, not in standard output. The search resumes one character after a
    // hit, so overlapping occurrences would count too.
    for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }
};

// Holds an engine that is ready to train, together with the tables that the loop also needs. The
// engine keeps its state between calls of go, so a second call carries on from the first one's
// weights.
struct Priming {
  std::unique_ptr<te::Engine> engine = te::make();
  te::FloatTable train, val;
  Priming(te::FloatTable tr, te::FloatTable va, const Network& net) : train(std::move(tr)), val(std::move(va)) {
    // Seeding comes before reinitialize so that the starting weights repeat from run to run. The
    // tables passed below are the members, because the parameters have been moved from.
    engine->manual_seed(0);
    engine->load(net);
    engine->set_tables(train, val, true);
    engine->reinitialize();
    engine->start(te::Optimizer::Adam, 0.05);
  }
  pr::TrainResult go(pr::TrainArgs a, int64_t patience = 20) {
    // Schedule and stopper are made anew for each call, so flat steps from one run do not count in
    // the next. The default patience of 20 is more than these tests have epochs, so early stopping
    // matters only where a test lowers it.
    pr::PlateauSchedule s(0.1, 2);
    pr::EarlyStopping es(patience);
    return pr::train_model(*engine, s, train, val, es, a);
  }
};

TEST(TrainModel, SeparableTablePrimesToHighAccuracyAndKeepsTheBest) {
  tessaro::support::rng::global().seed_(0);
  Priming run(separable(300), separable(100), two_layer(2, 8, 1));
  pr::TrainArgs a;
  a.max_epochs = 8;
  a.b_per_e = 60;
  a.batch_size = 32;
  a.json = true;
  Captured cap;
  const pr::TrainResult r = run.go(a);
  ASSERT_FALSE(r.restart);
  EXPECT_GT(r.best_acc_to_report, 0.95);
  EXPECT_GT(r.best_train_acc, 0.9);
  // The kept weights are loaded back: measuring them again gives the kept figure.
  const auto preds = run.engine->predict(te::Which::Val);
  int64_t right = 0;
  // The best accuracy need not belong to the last epoch, so this agrees only if the best weights
  // were put back. Predictions are class numbers and can be compared with the labels directly.
  for (int64_t i = 0; i < run.val.rows; ++i) right += static_cast<float>(preds[i]) == run.val.label(i);
  EXPECT_DOUBLE_EQ(static_cast<double>(right) / run.val.rows, r.best_acc_to_report);
  const std::string out = cap.out.str();
  // Searching backwards from position 0 can match only at the start, so the first JSON record must
  // open the output with nothing before it.
  EXPECT_EQ(out.rfind("{\"Epoch\":0, \"Train_acc\":", 0), 0u) << out;
  EXPECT_NE(out.find("\"Progress_percent\":0.0}\n"), std::string::npos);
  EXPECT_NE(out.find("Priming completed in 0d 0h 0m "), std::string::npos);
  EXPECT_NE(out.find("Best Acc: "), std::string::npos);
  // Epoch -1 is logged with the starting rate of 0.05 before any training epoch. The 7 is the last
  // epoch number, one less than max_epochs.
  EXPECT_EQ(cap.count("Epoch -1/7          lr: 5.00e-02, val_acc: "), 1u);
  EXPECT_EQ(cap.count("Using Regular Randomly Sampled Mini-Batches"), 1u);
  EXPECT_EQ(cap.count("Val Predictions Tensor Shape: [100, 1]"), 1u);
}

TEST(TrainModel, RestartMarkerEarlyStopAndStopRules) {
  tessaro::support::rng::global().seed_(0);
  const Network net = two_layer(2, 3, 2);
  // The blocks below share these arguments, so what one block sets stays in force for the next.
  pr::TrainArgs a;
  a.max_epochs = 10;
  a.b_per_e = 3;
  a.batch_size = 8;
  {
    // Nothing to learn: 0.5 in epoch 4 is below the bar 0.55.
    Priming run(separable(40, true), separable(20, true), net);
    a.num_restarts = 1;
    Captured cap;
    EXPECT_TRUE(run.go(a).restart);
    EXPECT_EQ(cap.count("Epoch 3/9          "), 1u);
    EXPECT_EQ(cap.count("Epoch 4/9"), 0u);
    // A run that ends in a restart prints no completion or accuracy summary.
    EXPECT_EQ(cap.out.str(), "");
  }
  {
    // Without restarts left, the flat validation accuracy stops it after
    // the first value and `patience` equal ones.
    Priming run(separable(40, true), separable(20, true), net);
    a.num_restarts = 0;
    Captured cap;
    const pr::TrainResult r = run.go(a, 3);
    EXPECT_FALSE(r.restart);
    EXPECT_DOUBLE_EQ(r.best_acc_to_report, 0.5);
    EXPECT_EQ(cap.count("Epoch 3/9          "), 1u);
    // Epochs 0 to 3 give the same accuracy four times. The first sets the best score and the third
    // repeat reaches the patience of 3, so epoch 4 does not begin.
    EXPECT_EQ(cap.count("Epoch 4/9"), 0u);
  }
  {
    // A threshold every epoch beats: six counted epochs end the run.
    Priming run(separable(40, true), separable(20, true), net);
    // No accuracy is below -1, so epochs 0 to 5 all count. The call uses the default patience,
    // which rules out early stopping as the reason for the end.
    a.min_train_acc = -1;
    Captured cap;
    run.go(a);
    EXPECT_EQ(cap.count("Epoch 5/9          "), 1u);
    EXPECT_EQ(cap.count("Epoch 6/9"), 0u);
  }
}

TEST(TrainModel, ClassRateModesAndRefusedArguments) {
  tessaro::support::rng::global().seed_(0);
  Priming run(separable(60), separable(30), two_layer(2, 4, 2));
  // The lists are built from the table that the struct holds, so their row numbers match what the
  // engine trains on. The arguments keep just a pointer, so the lists must outlive the calls.
  const auto lists = by_class(run.train, 2);
  pr::TrainArgs a;
  a.max_epochs = 2;
  a.b_per_e = 5;
  a.batch_size = 16;
  a.class_indices = &lists;
  a.favor_class = 1;
  a.balance = true;
  {
    Captured cap;
    const pr::TrainResult r = run.go(a);
    EXPECT_GE(r.best_acc_to_report, 0.0);
    // Two epochs give two comparisons and two rate figures, while the closing summary line appears
    // once.
    EXPECT_EQ(cap.count("Checking wether favored class TPR improved..."), 2u);
    EXPECT_EQ(cap.count(", train_TPR_for_favored_class: "), 2u);
    EXPECT_EQ(cap.count("Best TPR for Favored Class: "), 1u);
    EXPECT_EQ(cap.count("Using Balanced Mini-Batches"), 1u);
    EXPECT_NE(cap.out.str().find("Best Acc: "), std::string::npos);
  }
  // With class lists but no favoured class, the loop tracks the minority class instead.
  a.favor_class = -1;
  {
    Captured cap;
    run.go(a);
    EXPECT_EQ(cap.count("Checking wether minority class TPR improved..."), 2u);
    EXPECT_EQ(cap.count("Best TPR for Minority Class: "), 1u);
  }
  a.favor_class = -2;
  EXPECT_THROW(run.go(a), std::invalid_argument);
  // The favoured class goes back to an accepted value first, so the next refusal can come only
  // from asking for JSON progress with a single epoch.
  a.favor_class = -1;
  a.json = true;
  a.max_epochs = 1;
  EXPECT_THROW(run.go(a), std::invalid_argument);
}

}  // namespace
