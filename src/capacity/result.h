// The capacity record and the run records of the trained-learner
// measurements. Readers elsewhere address the record by slot number, so the
// slot order is an interface: slot(i) and to_json() give each slot the value
// and kind (integer, real, list, record, false, null) it must keep when it
// travels through model.vlm.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::capacity {

using Json = nlohmann::ordered_json;

// A capacity that a trained learner used: a whole number of bits, or the
// floor of 1.0 (kept as a real) when validation did at least as well as
// training, so nothing had to be memorized.
struct MeasuredMEC {
  double bits = 1.0;
  bool floored = true;
  Json to_json() const;
  static MeasuredMEC from_json(const Json& v);
};

// What both trained-learner measurements record of their run.
struct RunRecord {
  double true_generalization = 0.0;
  int64_t train_n_correct = 0;
  int64_t val_n_correct = 0;
  double train_accuracy = 0.0;
  double val_accuracy = 0.0;

 protected:
  Json base_json() const;
  void read_base(const Json& v);
};

struct RFRunDict : RunRecord {
  std::vector<double> features_importance;
  Json to_json() const;
  static RFRunDict from_json(const Json& v);
};

struct MLPRunDict : RunRecord {
  Json to_json() const;
  static MLPRunDict from_json(const Json& v);
};

struct CapacityResult {
  static constexpr int kSlots = 38;

  int64_t numfeats = 0;                       // 0
  int64_t numpoints = 0;                      // 1
  std::vector<double> classbalance;           // 2
  int64_t changes = 0;                        // 3
  double risk_clustering = 0.0;               // 4
  int64_t numclasses = 0;                     // 5
  int64_t capacity = 0;                       // 6
  double G_clustering = 0.0;                  // 7
  double bestguess = 0.0;                     // 8
  double G_best_NN = 0.0;                     // 9
  double chancetoguess = 0.0;                 // 10
  std::vector<int64_t> num_of_each_class;     // 11
  double risk_NN = 0.0;                       // 12
  double collisions = 0.0;                    // 13
  // 14: always false
  double non_majority_collisions = 0.0;       // 15
  double accuracy = 0.0;                      // 16
  double ncorrect = 0.0;                      // 17
  // 18: always null
  std::vector<double> TPR_per_class;          // 19
  std::vector<double> num_corrects_per_class; // 20
  double H = 0.0;                             // 21
  std::vector<double> param_count_per_class;  // 22
  // The option slots: empty means the option was off (-1 in the record).
  std::optional<int64_t> RF_MEC;              // 23
  std::optional<double> RF_gen;               // 24
  double RF_risk = 100.0;                     // 25
  // 26: always -1
  std::optional<int64_t> RWDT_MEC;            // 27
  std::optional<double> RWDT_Risk;            // 28
  std::optional<double> RWDT_Gen;             // 29
  std::optional<MeasuredMEC> post_training_capacity;  // 30
  std::optional<double> post_training_G_best_NN;      // 31
  int64_t expcuts = 0;                        // 32
  // 33, 34: always -1
  std::optional<RFRunDict> sk_run_dict;       // 35
  std::optional<MLPRunDict> sk_run_dict_nn;   // 36
  std::optional<double> RWDT_acc;             // 37

  // Slot i (0..37) with its kind; throws std::out_of_range otherwise.
  Json slot(int i) const;
  // The 38 slots as a JSON array, as model.vlm keeps the record.
  Json to_json() const;
  // Reads back what to_json wrote; throws std::invalid_argument on a value of
  // the wrong shape.
  static CapacityResult from_json(const Json& v);
};

}  // namespace tessaro::capacity
