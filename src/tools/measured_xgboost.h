// The boosted-forest builder: sizes a gradient-boosted tree ensemble from
// capacity measurements of the data and of random data of the same class
// balance, trains it with early stopping on the validation table and records
// it in the model state.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>

#include "tools/xgb_dump.h"
#include "tools/xgb_log.h"

namespace tessaro::tools::measured_xgboost {

// The ensemble's size from its measured capacity and memorisation risk.
struct ForestSize {
  double RF_risk = 0.0;  // percent, to the hundredth
  int64_t n_estimators = 0;
  int64_t max_depth = 0;
  double learning_rate = 0.0;
  int64_t n_early_stopping_rounds = 10;
};
// raw_risk: the data's capacity over that of random data (MEC over
// MEC_rf_random_data).
ForestSize size_forest(double MEC, int64_t n_classes, double raw_risk);

// Owners of the library's handles.
class DMatrix {
 public:
  // X: attribute rows; y: their class indices.
  DMatrix(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::VectorXd>& y);
  ~DMatrix();
  DMatrix(const DMatrix&) = delete;
  DMatrix& operator=(const DMatrix&) = delete;
  void* handle() const { return handle_; }
  int64_t rows() const { return rows_; }
  const std::vector<float>& labels() const { return labels_; }

 private:
  void* handle_ = nullptr;
  int64_t rows_ = 0;
  std::vector<float> labels_;
};

class Booster {
 public:
  explicit Booster(const std::vector<const DMatrix*>& cache);
  ~Booster();
  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;
  void set_param(const std::string& name, const std::string& value);
  void update(int iteration, const DMatrix& train);
  // The library's evaluation text for one evaluation set.
  std::string eval(int iteration, const DMatrix& data, const std::string& name);
  // Class probabilities (rows x classes, row-major) from the trees of
  // iterations [0, iteration_end).
  std::vector<float> predict(const DMatrix& data, int64_t iteration_end, int64_t* n_columns);
  // Every tree as plain text without statistics, each after its own
  // "booster[i]:" header line.
  std::string dump() const;
  // (feature name, average gain) for every feature used by a split.
  std::vector<std::pair<std::string, double>> gain_importance() const;
  // The best tree limit: iterations up to and including the best one.
  int64_t best_ntree_limit = 0;

 private:
  void* handle_ = nullptr;
};

struct Fitted {
  std::unique_ptr<Booster> booster;
  std::unique_ptr<DMatrix> train, val;
};

// Trains with early stopping on the validation error ("merror"): stops 10
// (n_early_stopping_rounds) iterations after the best one and keeps the
// best tree limit. nthread 0: every core; the trees do not depend on it.
Fitted fit_xgb_model_standard(const Eigen::Ref<const Eigen::MatrixXd>& X_train,
                              const Eigen::Ref<const Eigen::VectorXd>& y_train,
                              const Eigen::Ref<const Eigen::MatrixXd>& X_val,
                              const Eigen::Ref<const Eigen::VectorXd>& y_val, int64_t n_early_stopping_rounds,
                              int64_t n_estimators, int64_t max_depth, double learning_rate, int nthread = 0);

// Share of rows whose most probable class (lowest index among equals) is
// their label.
double accuracy_of(Booster& booster, const DMatrix& data, int64_t iteration_end);

// Sizes, trains, measures and records the forest in the model.vlm beside
// MODELFILE; the state is saved once, at the end.
void run_xgboost(const Eigen::Ref<const Eigen::MatrixXd>& trainarr, const Eigen::Ref<const Eigen::MatrixXd>& valarr,
                 const std::string& MODELFILE);

void run(const std::vector<std::string>& args);

}  // namespace tessaro::tools::measured_xgboost
