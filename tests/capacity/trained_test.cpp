// The measurements that train learners, and the progression that runs them.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

#include "capacity/capacity.h"
#include "capacity/modlog.h"
#include "capacity/progression.h"
#include "core/logging.h"
#include "support/pyformat.h"
#include "support/rng.h"

namespace cap = tessaro::capacity;
namespace lg = tessaro::core::logging;
using cap::Table;

namespace {

// Two well separated classes of the given sizes, three attributes.
Table blobs(int a, int b) {
  // The seed is fixed, so equal sizes give equal tables; tests may call blobs again and compare
  // results.
  tessaro::support::rng::RandomState r(7);
  Table t(a + b, 4);
  for (int i = 0; i < a + b; ++i) {
    const double cls = i < a ? 0.0 : 1.0;
    // Class 1 is shifted by 3 in all three attributes; the label goes in the last column, and the
    // rows of class 0 come first.
    for (int c = 0; c < 3; ++c) t(i, c) = r.random_sample() + 3.0 * cls;
    t(i, 3) = cls;
  }
  return t;
}

// Collects the log lines written at info level while it lives.
class LogCapture {
 public:
  LogCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {
    lg::reset();
    lg::Setup s;
    s.threshold = lg::INFO;
    lg::basic_config(s);
  }
  // Captures nest like a stack: a second one saves the first one's buffer and has to end before
  // it, as locals of one scope do.
  ~LogCapture() {
    std::cerr.rdbuf(old_);
    lg::reset();
  }
  std::string text() const { return buf_.str(); }
  int count(const std::string& needle) const {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted too.
    for (auto pos = text().find(needle); pos != std::string::npos; pos = text().find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ uses this buffer.
  std::ostringstream buf_;
  std::streambuf* old_;
};

}  // namespace

TEST(Forest, MeasuresSmallTablesReproducibly) {
  Table t = blobs(8, 8);
  const Table before = t;
  LogCapture log;
  // The forest measurement draws from the global generator, so seeding right before each of the
  // two calls is what makes them comparable.
  tessaro::support::rng::global().seed_(3);
  auto [mec, run] = cap::measure_for_RF(t);
  EXPECT_EQ(t, before);
  // The 16 rows are split into 8 for training and 8 for validation, each with 3 attributes and the
  // label, hence (8, 4).
  EXPECT_EQ(log.count("INFO:root:Size of trainset used to measure RF:(8, 4)"), 1);
  EXPECT_EQ(log.count("INFO:root:Size of valset used to measure RF:(8, 4)"), 1);
  EXPECT_EQ(log.count("Indices with NaN"), 0);
  EXPECT_GE(mec.bits, 1.0);
  EXPECT_EQ(run.features_importance.size(), 3u);
  // The accuracy is a share of the 8 training rows: 7 correct would be 0.875, and 0.875 * 8 gives
  // the 7 back.
  EXPECT_EQ(run.train_n_correct, std::lround(run.train_accuracy * 8));
  EXPECT_EQ(run.true_generalization, static_cast<double>(run.train_n_correct) / mec.bits);

  tessaro::support::rng::global().seed_(3);
  auto again = cap::measure_for_RF(t);
  EXPECT_EQ(again.second.to_json(), run.to_json());
  EXPECT_EQ(again.first.to_json(), mec.to_json());

  // 40 rows: no size lines.
  Table bigger = blobs(20, 20);
  LogCapture quiet;
  cap::measure_for_RF(bigger);
  EXPECT_EQ(quiet.count("Size of"), 0);
}

TEST(Forest, InfiniteValueLogsBothMasksOnce) {
  Table t = blobs(8, 8);
  t.col(0).setConstant(INFINITY);
  LogCapture log;
  // Scaling cannot make an infinite column finite, so the second fit fails too.
  EXPECT_THROW(cap::measure_for_RF(t), std::invalid_argument);
  std::string text = log.text();
  EXPECT_EQ(log.count("Indices with NaN"), 1);
  EXPECT_EQ(log.count("Indices with indices"), 1);
  EXPECT_LT(text.find("Indices with NaN"), text.find("Indices with indices"));
}

TEST(Forest, SingleRowClassesGiveDefinedNumbers) {
  Table t(2, 2);
  // Eigen's comma initialiser fills row by row: (1, class 0) and (2, class 1).
  t << 1, 0, 2, 1;  // nothing left for validation
  auto [mec, run] = cap::measure_for_RF(t);
  // With no validation rows the accuracy is defined as 0 and does not become the NaN of 0/0.
  EXPECT_EQ(run.val_accuracy, 0.0);
  EXPECT_FALSE(std::isnan(run.true_generalization));
  EXPECT_FALSE(std::isnan(mec.bits));
}

TEST(Perceptron, OneAttemptOnLearnableData) {
  Table t = blobs(30, 30);
  const Table before = t;
  LogCapture log;
  tessaro::support::rng::global().seed_(0);
  auto [mec, gen, run] = cap::measure_SK_MLP(t, 2);
  EXPECT_EQ(t, before);
  // The open pattern counts attempts of any number; together with the next line it shows that the
  // first attempt was also the last.
  EXPECT_EQ(log.count("(Attempt "), 1);
  EXPECT_EQ(log.count("(Attempt 1)"), 1);
  EXPECT_GT(run.train_accuracy, 0.0);
  EXPECT_EQ(run.true_generalization, gen);
  EXPECT_EQ(gen, static_cast<double>(run.train_n_correct) / mec.bits);

  tessaro::support::rng::global().seed_(0);
  auto again = cap::measure_SK_MLP(t, 2);
  EXPECT_EQ(std::get<2>(again).to_json(), run.to_json());
}

TEST(Measurement, AllOptionsFillTheirSlots) {
  Table t = blobs(20, 20);
  cap::MeasureOptions all;
  all.RWDT = all.post_training_NN = all.measure_RF = true;
  cap::CapacityResult r = cap::multiclasscapreq_np_fast(t, 2, all);
  // These are ASSERTs because the optionals are dereferenced below, and reading an empty one is
  // undefined.
  ASSERT_TRUE(r.RF_MEC && r.RF_gen && r.sk_run_dict && r.sk_run_dict_nn);
  ASSERT_TRUE(r.RWDT_MEC && r.post_training_capacity && r.post_training_G_best_NN);
  EXPECT_GE(*r.RF_MEC, 1);
  // The generalization is rows per bit: the 40 rows of blobs(20, 20) divided by the forest's
  // capacity.
  EXPECT_EQ(*r.RF_gen, 40.0 / static_cast<double>(*r.RF_MEC));
  EXPECT_EQ(r.RF_risk, std::round(r.RF_risk * 100.0) / 100.0);
  EXPECT_EQ(r.sk_run_dict->features_importance.size(), 3u);
  cap::Json rec = r.to_json();
  // The record is an array read by position, so a field inserted ahead of these slots would shift
  // them and break stored records as well as this test.
  EXPECT_TRUE(rec[23].is_number_integer());
  EXPECT_TRUE(rec[35].is_object());
  EXPECT_EQ(cap::CapacityResult::from_json(rec).to_json(), rec);
}

TEST(Progression, FractionsOfLargeTables) {
  Table t = blobs(150, 100);
  const Table before = t;
  LogCapture log;
  cap::Progression p = cap::multi_gen_prog_np(t, 2);
  EXPECT_EQ(t, before);
  ASSERT_EQ(p.size(), 6u);
  // These are 10, 20, 40, 50, 80 and 100 percent of the 250 rows.
  const int64_t sizes[] = {25, 50, 100, 125, 200, 250};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(p[i]);
    EXPECT_EQ(p[i]->numpoints, sizes[i]);
    // Among the six entries only the full table, the last one, carries a forest run.
    EXPECT_EQ(p[i]->sk_run_dict.has_value(), i == 5);
  }
  EXPECT_EQ(log.count("INFO:root:minority_instances: 100\n"), 1);

  // Nothing is seeded between the two calls, so the progression has to repeat its results whatever
  // state the first call left in the global generator.
  cap::Progression again = cap::multi_gen_prog_np(t, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(again[i]->to_json(), p[i]->to_json());
}

TEST(Progression, SmallClassesSkipTheFractions) {
  // The smaller class has one row fewer than in the test above, where 100 rows still got the
  // fractions; the limit lies between 99 and 100.
  Table t = blobs(150, 99);
  LogCapture log;
  cap::Progression p = cap::multi_gen_prog_np(t, 2);
  ASSERT_EQ(p.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(p[i]);
  ASSERT_TRUE(p[5]);
  EXPECT_EQ(p[5]->numpoints, 249);
  EXPECT_TRUE(p[5]->sk_run_dict && p[5]->sk_run_dict_nn && p[5]->RWDT_MEC);
  EXPECT_EQ(log.count("minority_instances: 99\n"), 1);
}

TEST(Progression, SubsetMissingAClassIsStillMeasured) {
  // 100 rows of a third class among 10000: a tenth of the rows may miss it.
  Table t = Table::Zero(10200, 2);
  for (Eigen::Index r = 0; r < t.rows(); ++r) {
    t(r, 0) = static_cast<double>(r % 97);
    t(r, 1) = r < 100 ? 2.0 : static_cast<double>(r % 2);
  }
  cap::Progression p = cap::multi_gen_prog_np(t, 3);
  for (const auto& e : p) ASSERT_TRUE(e);
}

TEST(Measurement, PerceptronBesideTheForestsGivesTheSerialResultsAndLog) {
  Table t = blobs(40, 30);
  cap::MeasureOptions all;
  all.RWDT = all.post_training_NN = all.measure_RF = true;
  LogCapture log;
  cap::CapacityResult r = cap::multiclasscapreq_np_fast(t, 2, all);
  const std::string text = log.text();

  // The measurements one after the other, from the generator state each met
  // in a serial run: the plain measurement leaves it reseeded with 0.
  tessaro::support::rng::global().seed_(0);
  // The order of these calls matters: perceptron, forest on the table, then forest on random data
  // draw from one generator, and swapping them would change the numbers compared.
  auto nn = cap::measure_SK_MLP(t, static_cast<int>(r.expcuts));
  auto rf = cap::measure_for_RF(t);
  ASSERT_TRUE(r.sk_run_dict_nn && r.sk_run_dict);
  EXPECT_EQ(r.sk_run_dict_nn->to_json(), std::get<2>(nn).to_json());
  EXPECT_EQ(r.sk_run_dict->to_json(), rf.second.to_json());
  auto random = cap::measure_for_RF(cap::generate_random_data_of_same_classbalance(t, r.classbalance));
  const double rows = 70.0;
  // The risk compares rows per bit on random data with rows per bit on the table, in percent. With
  // 20 bits for random data and 5 for the table it would be 3.5 / 14 * 100 = 25.
  EXPECT_EQ(r.RF_risk,
            tessaro::support::pyformat::round((rows / random.first.bits) / (rows / rf.first.bits) * 100.0, 2));

  // The perceptron's lines, then the forests' and the re-measure's.
  const auto attempt = text.find("(Attempt 1)");
  const auto forest = text.find("Measuring the capacity used by a random forest.");
  ASSERT_NE(attempt, std::string::npos);
  ASSERT_NE(forest, std::string::npos);
  EXPECT_LT(attempt, forest);
  // The first such line after the perceptron's attempt is also the first after the forest's
  // heading, so no re-measure line has slipped in between.
  EXPECT_EQ(text.find("Getting naive capacity", attempt), text.find("Getting naive capacity", forest));
}

TEST(Forest, ConsumingFormMeasuresAsTheOther) {
  Table t = blobs(30, 20);
  tessaro::support::rng::global().seed_(5);
  auto kept = cap::measure_for_RF(t);
  tessaro::support::rng::global().seed_(5);
  // The consuming form is handed a temporary copy, and the same seed as above makes the two
  // results comparable.
  auto consumed = cap::measure_for_RF_consuming(Table(t));
  EXPECT_EQ(consumed.first.to_json(), kept.first.to_json());
  EXPECT_EQ(consumed.second.to_json(), kept.second.to_json());
}

TEST(Log, HeldLinesWaitForRelease) {
  namespace modlog = cap::modlog;
  LogCapture log;
  {
    modlog::Hold hold;
    modlog::info("first held");
    // A hold affects the thread that created it: the other thread's line is written at once. The
    // join makes sure of that before the counts are read.
    std::thread([] { modlog::info("other thread"); }).join();
    EXPECT_EQ(log.count("first held"), 0);
    EXPECT_EQ(log.count("other thread"), 1);
    hold.release();
    EXPECT_LT(log.text().find("other thread"), log.text().find("first held"));
    // Releasing writes what was held but does not end the hold. This line is held again, and the
    // destructor drops it at the end of the block.
    modlog::warning("never released");
  }
  modlog::info("after the hold");
  EXPECT_EQ(log.count("first held"), 1);
  EXPECT_EQ(log.count("never released"), 0);
  EXPECT_EQ(log.count("after the hold"), 1);
}
