// The model state that the backend tools hand to one another through
// model.vlm: what they learned about the data and the model, the tables the
// predictor is written from, and the input transforms.
//
// Fields are dynamically typed values because their writers change their
// kind (most start as "" and later hold a number or a list); the kinds are
// kept exactly through save and load.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/csv.h"
#include "support/fs.h"

namespace tessaro::core::vlmstate {

using Value = nlohmann::ordered_json;

constexpr int PTMODEL = 1;   // network (NN)
constexpr int ECMODEL = 2;   // energy-threshold classifier (DT)
constexpr int XGBMODEL = 3;  // boosted forest (RF)

constexpr const char* TEMPLATEDIR = "templates";

// What the model state keeps of a fitted principal component analysis.
struct PcaFacts {
  std::vector<double> mean;
  std::vector<std::vector<double>> components;  // one row per component
  long long n_components = 0;
  bool whiten = false;
  std::vector<double> explained_variance;
};

class VLMModel {
 public:
  // Start values for every field; resets the process-wide random generator
  // to seed 0. Touches no file.
  explicit VLMModel(std::string filename);

  // Replaces the 44 copied fields with those stored at `filename`. Throws
  // std::runtime_error naming the file on a missing, unreadable, foreign or
  // damaged file, and naming the field when a stored field is missing.
  void load();
  // Writes all 46 fields to `filename` through a temporary file and rename.
  void save() const;
  // The same, written into out (opened on `filename`) and left for the
  // caller to commit, alone or with other outputs.
  void write_to(support::fs::OutputFile& out) const;

  const Value& getModel() const { return model; }
  void setModel(Value m, int type);
  void set_split(Value train, Value test);
  void addSystemMeterOutput(Value stringy) { systemmeter = std::move(stringy); }
  void addSelectAttributes(const Value&) {}
  Value getAttributes() const { return Value::array(); }
  std::string str() const { return ""; }

  // Model facts and input transforms.
  Value get_model_info() const;
  void NormalizedColumns(Value list_of_cols, Value column_mappings);
  // Re-codes the recorded columns in place and extends the mappings with the
  // values they lack. Throws std::out_of_range for a column outside the table.
  support::csv::NumericTable& Normalize(support::csv::NumericTable& data_arr);
  void addPCA(const PcaFacts& pca);
  // Back to no projection: the fields addPCA sets (n_components aside)
  // take their initial values again.
  void removePCA();
  // The recorded analysis, or the integer 0 when none is attached.
  Value getPCA() const;

  // The fields, in the order the constructor sets them.
  Value logits_dict = "";
  Value default_label = "";
  Value split_feats_dict = "";
  Value split_vals_dict = "";
  Value yes_children_dict = "";
  Value n_output_logits = "";
  Value n_boosters = "";
  Value w_h = Value::array();
  Value b_h = Value::array();
  Value w_o = Value::array();
  Value b_o = Value::array();
  Value start_label = "";
  Value leaf_labels = "";
  Value energy_thresholds = "";
  std::string filename;
  Value datafiles = Value::array();
  Value templates = Value::array();
  Value pcatrue = false;
  Value pca_obj;  // the analysis as plain arrays (PcaFacts fields)
  Value modeltype = PTMODEL;
  Value model;  // a network as plain weights, or the model file path text
  Value systemmeter = "";
  Value list_of_cols_to_normalize = Value::array();
  Value pca_mean = Value::array();
  Value components = Value::array();
  Value whiten = "";
  Value explained_variance = Value::array();
  Value mappings = "";
  Value n_components;
  Value accuracy = 0;
  Value n_classes = 2;
  Value train_perc = 1.0;
  Value test_perc = 1.0;
  Value target_acc = 1.0;
  Value numthresholds = 0;
  Value attribute_rank;
  Value measurement_dict;
  Value system_meter_dict;
  Value train_capacity_result;
  Value MEC = "";
  Value capacity_utilized;
  Value RF_importance_ranking;
  Value mem;
  Value xgb_str;
  Value val_accuracy = 0;
  Value xgb_version;
};

// Codes for the values of `column` (row order), adding to `mappings` (raw
// value text -> integer code) each value it lacks, with the largest code + 1.
// Throws std::invalid_argument when the mapping has no entries to extend.
std::vector<double> column_norm(const std::vector<double>& column, Value& mappings);

// The text of TEMPLATEDIR/filename; throws std::runtime_error naming it.
std::string insertModule(const std::string& filename);

// The model file beside `path`: its folder, then "model.vlm" (the current
// folder when `path` names none).
std::string model_file_beside(const std::string& path);

// The model state named after a network file: that name without its last
// three characters (".pt"), then ".vlm".
std::string state_named_after(const std::string& modelfile);

// ModelInfo as a Python literal, with the column mappings' keys written as
// the numbers they stand for ({5.0: 0}, not {'5.0': 0}).
std::string model_info_literal(const Value& info);

}  // namespace tessaro::core::vlmstate
