// The system_meter tool: runs a written predictor in its validation mode on
// the clean table (and, after a split, on the training and validation parts),
// turns its reports into the SystemMeterResult record, prints it as one JSON
// line or as a text report, and stores it in the model state beside the data.
#pragma once
#include <exception>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/vlmstate.h"

namespace tessaro::tools::system_meter {

using Json = nlohmann::ordered_json;

// PYTHONPREDICTOR PYTORCHMODEL CLEANDATA [-json] [-O class]. Fails with
// ToolExit{2} on a bad command line and ToolExit{-1} on any other failure,
// a predictor that ends with a non-zero status or prints no single JSON
// report included.
void run(const std::vector<std::string>& args);

// Shared with the bias meter, which runs the same kind of python3 child.
// A child's standard error text belongs to the log stream.
void forward_child_errors(const std::string& err);

// The folder part of a path: "" when it has none (the current folder), "/"
// for a file directly under the root.
std::string folder_of(const std::string& path);
// `name` inside `folder` as folder_of gives it.
std::string beside(const std::string& folder, const std::string& name);

// The training and validation parts in folder that a model of this kind
// is measured on (and the rigor runs leave for it): a network's as they
// were before its input transforms.
std::pair<std::string, std::string> part_files(const std::string& folder, bool network);

// The figures the later stages read from the finished runs.
struct Measures {
  bool split = false;
  double genratio = 0;  // generalization ratio, floored at 0.0001
  double H = 0, acc = 0, bestguess = 0;
  Json numclasses, classbalance, model_cap, count, classifier_type;
};

// The base-10 logarithm of H / genratio, computed as Python's
// math.log(H / genratio) / math.log(10); a quotient of 0 or below fails.
double resilience_to_noise(double H, double genratio);

// Adds overfitting, generalization_index and percent_data_memorized (when
// the favoured-class rule allows), RF_attribute_ranking and below_best_guess.
void judge(Json& record, long long O, const Measures& m, const core::vlmstate::VLMModel& vlm);

// The plain-text report, one line at a time (lines printed before a failure
// stay printed).
void print_text_report(std::ostream& out, const Json& record, long long O, const Measures& m,
                       const core::vlmstate::VLMModel& vlm);

// The confusion matrix as percent of all its cells, rows as " [a% b%]",
// wrapped at 74 columns and summarized above 1000 cells.
std::string confusion_block(const Json& matrix);

}  // namespace tessaro::tools::system_meter
