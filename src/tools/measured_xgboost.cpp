/*
 * Trains a gradient-boosted forest with XGBoost, sized by measurement instead of by a parameter
 * search. run loads both tables and hands them to run_xgboost, which compares the capacity
 * measured for the training table with that of random data of the same class balance; size_forest
 * turns the ratio into depth, round limit and learning rate. fit_xgb_model_standard then trains
 * with early stopping on the validation table, and the tree dump, accuracies and gain ranking go
 * towards the model state. DMatrix and Booster own the library's handles.
 */
#include "tools/measured_xgboost.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "capacity/capacity.h"
#include "core/logging.h"
#include "core/logme.h"
#include "core/vlmstate.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/options.h"
#include "support/pyformat.h"
#include "support/rng.h"
#include "support/interrupt.h"
#include "tools/failure.h"
#include "tools/xgb_api.h"

namespace tessaro::tools::measured_xgboost {
namespace {

using support::pyformat::float_repr;

void info(const std::string& text) { TESSARO_LOG("root", core::logging::INFO, text); }

// The library signals failure by a non-zero code and keeps the text aside, so the text is fetched
// at once, before a later failure can replace it.
void check(int rc) {
  if (rc != 0) throw std::runtime_error(std::string("XGBoost: ") + xgb().XGBGetLastError());
}

// The library prints to the console unless told otherwise; its messages go
// to our log instead. Both settings are per thread in the library, so every
// thread that drives it makes them.
void route_library_output() {
  // A lambda without captures converts to the plain function pointer that the C interface takes.
  check(xgb().XGBRegisterLogCallback([](const char* message) {
    TESSARO_LOG("xgboost", core::logging::INFO, message ? message : "");
  }));
  check(xgb().XGBSetGlobalConfig(R"({"verbosity": 0})"));
}

void banner(const std::string& text) { core::logme::banner(text); }

// A clean table with at least two rows and two columns (attributes and the
// class): anything smaller holds no examples to learn from.
Eigen::MatrixXd load_table(const std::string& path) {
  support::csv::NumericTable t = support::csv::read_numeric(path);
  if (t.rows < 2) throw std::runtime_error(path + ": the table needs at least two rows");
  if (t.cols < 2) throw std::runtime_error(path + ": the table needs attribute columns and a class column");
  // The map is only a view of t.data, read column by column; the return type forces a copy before
  // t goes away.
  return Eigen::Map<Eigen::MatrixXd>(t.data.data(), static_cast<Eigen::Index>(t.rows),
                                     static_cast<Eigen::Index>(t.cols));
}

// Compares exact values and drops no fractions, so 1 and 1.5 count as two. fit_xgb_model_standard
// passes the count as num_class, for which the library expects training labels from 0 to one less
// than it.
int64_t distinct_count(const Eigen::Ref<const Eigen::VectorXd>& y) {
  return static_cast<int64_t>(std::set<double>(y.data(), y.data() + y.size()).size());
}

// Returns shares indexed by class: labels 0, 2, 2, 2 give 0.25, 0, 0.75, so a class missing in
// between keeps its place with a share of 0.
std::vector<double> class_balance(const Eigen::Ref<const Eigen::VectorXd>& y) {
  std::vector<double> counts;
  for (Eigen::Index r = 0; r < y.size(); ++r) {
    // The negated test refuses NaN as well. The upper limit keeps the cast to int32_t in range,
    // since converting a larger double would be undefined.
    if (!(y[r] >= 0.0) || y[r] > static_cast<double>(std::numeric_limits<int32_t>::max())) {
      throw std::invalid_argument("row " + std::to_string(r) + " has class " + float_repr(y[r]) +
                                  ", not a class index");
    }
    const auto c = static_cast<std::size_t>(static_cast<int32_t>(y[r]));
    if (c >= counts.size()) counts.resize(c + 1, 0.0);
    counts[c] += 1.0;
  }
  for (double& c : counts) c /= static_cast<double>(y.size());
  return counts;
}

// Rows whose most probable class (the first of equal ones) is their label;
// a label outside the classes never is.
int64_t correct_rows(Booster& booster, const DMatrix& data, int64_t iteration_end) {
  int64_t k = 0;
  const std::vector<float> p = booster.predict(data, iteration_end, &k);
  int64_t correct = 0;
  for (int64_t r = 0; r < data.rows(); ++r) {
    // The predictions are one flat array with k values a row: with three classes, row 2 starts at
    // index 6.
    const float* row = p.data() + r * k;
    const int64_t best = std::max_element(row, row + k) - row;
    // Labels are held as 32-bit floats, so the class index is converted to compare with them.
    if (static_cast<float>(best) == data.labels()[static_cast<std::size_t>(r)]) ++correct;
  }
  return correct;
}

// The test is negated so that a NaN label counts as unseen too. A single such row switches the
// whole training run to merror_text.
bool has_unseen_classes(const Eigen::Ref<const Eigen::VectorXd>& y, int64_t n_classes) {
  for (Eigen::Index r = 0; r < y.size(); ++r)
    if (!(y[r] >= 0.0 && y[r] < static_cast<double>(n_classes))) return true;
  return false;
}

// The share of misclassified rows after the given iteration, in the text
// form of the library's own evaluation ("[3]\teval-merror:0.125000").
std::string merror_text(Booster& booster, int iteration, const DMatrix& data, const std::string& name) {
  const int64_t wrong = data.rows() - correct_rows(booster, data, 0);  // 0: every tree so far
  char text[128];
  // Three wrong rows out of 8 print as 0.375000. The text goes through parse_evaluation like the
  // library's own, so both ways of measuring feed the same stopping test.
  std::snprintf(text, sizeof text, "[%d]\t%s-merror:%.6f", iteration, name.c_str(),
                static_cast<double>(wrong) / static_cast<double>(data.rows()));
  return text;
}

}  // namespace

// For MEC 200, two classes and raw_risk 0.4, the risk is 40 percent, the round limit 200, the
// depth ceil(ln 100) = 5 and the learning rate 0.6.
ForestSize size_forest(double MEC, int64_t n_classes, double raw_risk) {
  ForestSize s;
  s.RF_risk = support::pyformat::round(raw_risk * 100.0, 2);
  s.n_estimators = 100 * n_classes;
  // When MEC equals the class count the logarithm is 0; the floor still allows trees two levels
  // deep.
  s.max_depth = std::max<int64_t>(2, static_cast<int64_t>(std::ceil(std::log(MEC / static_cast<double>(n_classes)))));
  // A risk of 100 percent would leave a rate of 0 and a higher one a negative rate, so from 98
  // percent on the rate stays at 0.02.
  s.learning_rate = std::max(1.0 - (s.RF_risk / 100.0), 0.02);
  return s;
}

DMatrix::DMatrix(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y)
    : rows_(X.rows()) {
  // The library learns from 32-bit floats: each value is rounded to the
  // nearest one, as the predictor rounds the rows it classifies.
  std::vector<float> data(static_cast<std::size_t>(X.rows() * X.cols()));
  // Eigen stores the matrix by column but the library reads dense data by row, so the cells are
  // reordered: with four columns, row 2, column 1 goes to index 9.
  for (Eigen::Index r = 0; r < X.rows(); ++r)
    for (Eigen::Index c = 0; c < X.cols(); ++c) data[static_cast<std::size_t>(r * X.cols() + c)] = static_cast<float>(X(r, c));
  // The labels stay in the object after the library has them, because correct_rows compares
  // predictions with them.
  labels_.resize(static_cast<std::size_t>(y.size()));
  for (Eigen::Index r = 0; r < y.size(); ++r) labels_[static_cast<std::size_t>(r)] = static_cast<float>(y[r]);
  DMatrixHandle h = nullptr;
  // NaN is given as the missing-value marker, so a NaN cell is handled as missing and not as a
  // number.
  check(xgb().XGDMatrixCreateFromMat(data.data(), static_cast<bst_ulong>(X.rows()), static_cast<bst_ulong>(X.cols()),
                               std::numeric_limits<float>::quiet_NaN(), &h));
  handle_ = h;
  check(xgb().XGDMatrixSetFloatInfo(handle_, "label", labels_.data(), static_cast<bst_ulong>(labels_.size())));
}

DMatrix::~DMatrix() {
  // The return code is not checked, because a destructor must not throw.
  if (handle_) xgb().XGDMatrixFree(handle_);
}

Booster::Booster(const std::vector<const DMatrix*>& cache) {
  std::vector<DMatrixHandle> handles;
  // Naming the matrices up front lets the library keep running predictions for them, so a round
  // need not evaluate all earlier trees again.
  for (const DMatrix* d : cache) handles.push_back(d->handle());
  BoosterHandle h = nullptr;
  check(xgb().XGBoosterCreate(handles.data(), static_cast<bst_ulong>(handles.size()), &h));
  handle_ = h;
}

Booster::~Booster() {
  if (handle_) xgb().XGBoosterFree(handle_);
}

void Booster::set_param(const std::string& name, const std::string& value) {
  check(xgb().XGBoosterSetParam(handle_, name.c_str(), value.c_str()));
}

// Adds one boosting round, which under the multi-class objective set in fit_xgb_model_standard
// means one tree per class.
void Booster::update(int iteration, const DMatrix& train) {
  check(xgb().XGBoosterUpdateOneIter(handle_, iteration, train.handle()));
}

std::string Booster::eval(int iteration, const DMatrix& data, const std::string& name) {
  DMatrixHandle sets[1] = {data.handle()};
  const char* names[1] = {name.c_str()};
  const char* out = nullptr;
  check(xgb().XGBoosterEvalOneIter(handle_, iteration, sets, names, 1, &out));
  // The text belongs to the library and may change with the next call, so it is copied into a
  // string.
  return out ? out : "";
}

std::vector<float> Booster::predict(const DMatrix& data, int64_t iteration_end, int64_t* n_columns) {
  // Type 0 asks for the transformed output, which here is one probability per class. iteration_end
  // is an exclusive limit in boosting rounds, not trees, and 0 takes all rounds.
  const std::string config = R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": )" +
                             std::to_string(iteration_end) + R"(, "strict_shape": false})";
  const bst_ulong* shape = nullptr;
  bst_ulong dim = 0;
  const float* result = nullptr;
  check(xgb().XGBoosterPredictFromDMatrix(handle_, data.handle(), config.c_str(), &shape, &dim, &result));
  // For 150 rows and three classes the shape is 150 by 3, so total is 450 and n_columns 3;
  // one-dimensional output counts as one column.
  bst_ulong total = 1;
  for (bst_ulong i = 0; i < dim; ++i) total *= shape[i];
  *n_columns = dim >= 2 ? static_cast<int64_t>(shape[dim - 1]) : 1;
  return std::vector<float>(result, result + total);
}

std::string Booster::dump() const {
  bst_ulong n = 0;
  const char** trees = nullptr;
  check(xgb().XGBoosterDumpModelEx(handle_, "", 0, "text", &n, &trees));
  std::string text;
  // The dump holds every trained tree, including those of rounds after the best one, which is why
  // run_xgboost passes the round limit along with this text.
  for (bst_ulong i = 0; i < n; ++i) {
    text += "booster[" + std::to_string(i) + "]:\n";
    text += trees[i];
  }
  return text;
}

std::vector<std::pair<std::string, double>> Booster::gain_importance() const {
  bst_ulong n = 0, dim = 0;
  const char** names = nullptr;
  const bst_ulong* shape = nullptr;
  const float* scores = nullptr;
  check(xgb().XGBoosterFeatureScore(handle_, R"({"importance_type": "gain"})", &n, &names, &dim, &shape, &scores));
  // Scores with a second dimension hold several values per feature; the stride then picks the
  // first of each. Features that no tree splits on are not listed.
  const bst_ulong stride = dim >= 2 ? shape[1] : 1;
  std::vector<std::pair<std::string, double>> out;
  for (bst_ulong i = 0; i < n; ++i) out.emplace_back(names[i], static_cast<double>(scores[i * stride]));
  return out;
}

// Trains one round at a time and measures the validation error after each. The result keeps both
// matrices with the booster, which was created on their handles. Rounds after the best one stay in
// the booster, so callers limit predictions with best_ntree_limit.
Fitted fit_xgb_model_standard(const Eigen::Ref<const Eigen::MatrixXd>& X_train,
                              const Eigen::Ref<const Eigen::VectorXd>& y_train,
                              const Eigen::Ref<const Eigen::MatrixXd>& X_val,
                              const Eigen::Ref<const Eigen::VectorXd>& y_val, int64_t n_early_stopping_rounds,
                              int64_t n_estimators, int64_t max_depth, double learning_rate, int nthread) {
  // Comes before the first matrix is built, so that messages from building it are routed as well.
  route_library_output();
  Fitted f;
  f.train = std::make_unique<DMatrix>(X_train, y_train);
  f.val = std::make_unique<DMatrix>(X_val, y_val);
  f.booster = std::make_unique<Booster>(std::vector<const DMatrix*>{f.train.get(), f.val.get()});
  Booster& b = *f.booster;
  b.set_param("verbosity", "0");
  b.set_param("objective", "multi:softprob");
  b.set_param("num_class", std::to_string(distinct_count(y_train)));
  b.set_param("max_depth", std::to_string(max_depth));
  b.set_param("eta", float_repr(learning_rate));
  // Every class's margin starts here; the predictor starts its sums there too.
  b.set_param("base_score", "0.5");
  b.set_param("eval_metric", "merror");
  b.set_param("seed", "0");
  // hardware_concurrency may answer 0 when the count is unknown, so at least one thread is
  // requested. An nthread of 0 or less means all cores.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  b.set_param("nthread", std::to_string(nthread > 0 ? static_cast<unsigned>(nthread) : cores));

  // The library's C interface has no early stopping: a later iteration
  // becomes the best only with a strictly lower error, and training stops
  // once n_early_stopping_rounds iterations in a row brought no improvement.
  // The library's metric refuses validation classes that training lacks;
  // then the error is measured here, those rows counting as wrong.
  const bool unseen_classes = has_unseen_classes(y_val, distinct_count(y_train));
  const EvaluationCallback callback = log_evaluation(1, true);
  double best_score = 0.0;
  int64_t best_iteration = -1;
  for (int64_t it = 0; it < n_estimators; ++it) {
    support::interrupt::stop_point();
    const int i = static_cast<int>(it);
    b.update(i, *f.train);
    EvaluationRecord env;
    env.iteration = i;
    env.end_iteration = static_cast<int>(n_estimators);
    env.evaluation_result_list =
        parse_evaluation(unseen_classes ? merror_text(b, i, *f.val, "eval") : b.eval(i, *f.val, "eval"));
    callback(env);
    // One data set and one metric are evaluated, so the first value of the last entry is the
    // validation error.
    const double score = env.evaluation_result_list.back().values.at(0);
    // With n_early_stopping_rounds 2 and errors 0.30, 0.25, 0.25, 0.26, round 1 becomes the best,
    // round 2 only ties, and round 3 lies two past the best and ends the training.
    if (best_iteration < 0 || score < best_score) {
      best_score = score;
      best_iteration = it;
    } else if (it - best_iteration >= n_early_stopping_rounds) {
      break;
    }
  }
  // Turns the zero-based best round into a count: round 1 gives 2, the exclusive end that predict
  // takes.
  b.best_ntree_limit = best_iteration + 1;
  return f;
}

// Pass best_ntree_limit to judge the forest as of its best round; 0 would include the rounds after
// it.
double accuracy_of(Booster& booster, const DMatrix& data, int64_t iteration_end) {
  if (data.rows() == 0) throw std::invalid_argument("accuracy of a table without rows");
  return static_cast<double>(correct_rows(booster, data, iteration_end)) / static_cast<double>(data.rows());
}

void run_xgboost(const Eigen::Ref<const Eigen::MatrixXd>& trainarr, const Eigen::Ref<const Eigen::MatrixXd>& valarr,
                 const std::string& MODELFILE) {
  if (trainarr.rows() == 0 || trainarr.cols() < 2) throw std::invalid_argument("the training table holds no examples");
  if (valarr.rows() == 0) throw std::invalid_argument("the validation table holds no rows");
  if (valarr.cols() != trainarr.cols()) {
    throw std::invalid_argument("the validation table has " + std::to_string(valarr.cols()) +
                                " columns, the training table " + std::to_string(trainarr.cols()));
  }
  const Eigen::Index d = trainarr.cols() - 1;
  // leftCols gives a view, not a copy, so it holds only as long as the table passed in; the labels
  // are copied.
  const auto X_train = trainarr.leftCols(d);
  const Eigen::VectorXd y_train = trainarr.col(d);
  const auto X_val = valarr.leftCols(d);
  const Eigen::VectorXd y_val = valarr.col(d);

  const int64_t n_classes = distinct_count(y_train);
  // One class leaves nothing to tell apart; the library would build a
  // one-class forest that the predictor cannot use.
  if (n_classes < 2) throw std::invalid_argument("the training table holds a single class");
  const std::vector<double> classbalance = class_balance(y_train);
  const double rows = static_cast<double>(trainarr.rows());

  const double MEC = capacity::measure_for_RF(trainarr).first.bits;
  const double gen_ratio_rf = rows / MEC;
  const double MEC_rf_random_data =
      capacity::measure_for_RF_consuming(capacity::generate_random_data_of_same_classbalance(trainarr, classbalance))
          .first.bits;
  const double random_gen_ratio_rf = rows / MEC_rf_random_data;
  // The row count cancels out of this ratio, leaving MEC / MEC_rf_random_data: 200 bits against
  // 500 give 0.4. The closer the table comes to random data, the higher the risk and the smaller
  // the learning rate.
  const ForestSize size = size_forest(MEC, n_classes, random_gen_ratio_rf / gen_ratio_rf);

  Fitted fitted = fit_xgb_model_standard(X_train, y_train, X_val, y_val, size.n_early_stopping_rounds,
                                         size.n_estimators, size.max_depth, size.learning_rate);
  Booster& booster = *fitted.booster;
  // Both accuracies below use this limit, so they describe the forest without the rounds that
  // brought no improvement.
  const int64_t max_iter = booster.best_ntree_limit;
  const std::string string_xgboost_model = booster.dump();
  const double val_accuracy = accuracy_of(booster, *fitted.val, max_iter);
  const double train_accuracy = accuracy_of(booster, *fitted.train, max_iter);

  info("Training Accuracy: " + float_repr(train_accuracy));
  info("Validation Accuracy: " + float_repr(val_accuracy));
  info("Max Tree Depth Allowed: " + std::to_string(size.max_depth));
  info("Max Ensemble Size Allowed: " + std::to_string(size.n_estimators));
  info("Learning Rate: " + float_repr(size.learning_rate));
  info("Actual Best Tree Limit: " + std::to_string(max_iter));

  core::vlmstate::VLMModel vlm(core::vlmstate::model_file_beside(MODELFILE));
  // Loaded before the fields are set, since loading later would put old values over the new
  // results.
  if (std::filesystem::exists(vlm.filename)) vlm.load();
  vlm.setModel(MODELFILE, core::vlmstate::XGBMODEL);
  vlm.n_classes = n_classes;
  vlm.n_components = static_cast<int64_t>(d);
  vlm.target_acc = 1.0;
  vlm.accuracy = train_accuracy;
  vlm.val_accuracy = val_accuracy;

  // Highest gain first; equal gains in the reverse of the library's order.
  auto gains = booster.gain_importance();
  // Gains of 2, 5 and 2 for f0, f1 and f2 sort to f0, f2, f1 and reverse to f1, f2, f0.
  std::stable_sort(gains.begin(), gains.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::reverse(gains.begin(), gains.end());
  double total = 0.0;
  for (const auto& g : gains) total += g.second;
  core::vlmstate::Value ranking = core::vlmstate::Value::object();
  for (const auto& [name, gain] : gains) {
    std::string key = name;
    // The library calls features without names f0, f1 and so on; dropping the f leaves the column
    // number, so f12 becomes 12.
    key.erase(std::remove(key.begin(), key.end(), 'f'), key.end());
    // Each gain becomes its share of the total: 5, 2 and 2 give 5/9, 2/9 and 2/9. With no features
    // listed the loop does not run and the ranking stays an empty object.
    ranking[key] = gain / total;
  }
  vlm.RF_importance_ranking = ranking;

  update_vlmstate(vlm, max_iter, string_xgboost_model);
}

void run(const std::vector<std::string>& args) {
  core::logme::configure_from_env();
  // Gives the process-wide generator a fixed start, so that numbers drawn from it repeat from run
  // to run.
  support::rng::global().seed_(0);
  support::options::Parser parser(
      "measured_xgboost",
      "XGBoost(Uses GPU and writes out as a txt file and a .xgb file thats loadable in XGBoost)\"");
  parser.add_positional("MODELFILE", "Filename of model to save to (by default saves as Python)");
  parser.add_positional("TRAININGFILE", "Cleaned training data as CSV (produced by Velmora(tm))");
  parser.add_positional("VALFILE", "Cleaned validation data as CSV (produced by Velmora(tm))");
  parser.files({"MODELFILE"}, {"TRAININGFILE", "VALFILE"});
  // run_xgboost records the forest in the state beside the model file.
  parser.derived([](const support::options::Parser& p) {
    return support::console_rule::updated(core::vlmstate::model_file_beside(p.get("MODELFILE")));
  });
  parser.parse(args);
  const std::string modelfile = parser.get("MODELFILE");
  const std::string trainingfile = parser.get("TRAININGFILE");
  const std::string valfile = parser.get("VALFILE");

  try {
    info("\n");
    banner("Starting Measured XGBoost.");
    info("Starting " + host_program() + " on " + trainingfile);
    info("Loading training file: " + trainingfile + ".");
    const Eigen::MatrixXd trainarr = load_table(trainingfile);
    info("Loading validation file: " + valfile + ".");
    // Loaded before any training, so an unreadable or too small validation table fails early.
    const Eigen::MatrixXd valarr = load_table(valfile);
    info("Done loading data files.");
    run_xgboost(trainarr, valarr, modelfile);
    banner("Ending Measured XGBoost.");
  } catch (const support::ToolExit&) {
    // Already carries its own exit status, which the handler below would replace with -1.
    throw;
  } catch (const std::exception& e) {
    TESSARO_PRINT_EXCEPTION();
    throw support::ToolExit(-1, e.what());
  }
}

}  // namespace tessaro::tools::measured_xgboost
