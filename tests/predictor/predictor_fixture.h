// Shared helpers of the predictor tests: small hand-made predictor values for
// each model kind, rendering through the shipped template, and running the
// written program with the system's python3.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "reporting/reporting.h"
#include "support/fs.h"
#include "support/subprocess.h"

namespace tessaro::predictor_test {

using Json = nlohmann::ordered_json;

// Every key the driver supplies, with a threshold model of one attribute:
// energies above 2.5 are class 1, the rest class 0.
inline Json base_vars() {
  return Json::parse(R"({
    "header_str": "", "system_meter_str": "", "add_cleanfile_flag": false,
    "model_type": "'DT'", "trainfile": ["t.csv"], "mapping": "{}",
    "ignore_labels": [], "ignore_cols": [], "target": "", "target_column": 1,
    "important_idxs": [0], "ignore_idxs": [], "important_cols": [], "n_attrs": 1, "n_classes": 2,
    "column_mappings": "", "model_cap": 1, "energy_thresholds": [2.5], "leaf_labels": "",
    "default_label": 0, "list_of_cols_to_normalize": [], "pcatrue": false, "whiten": "",
    "start_label": 1, "n_boosters": "", "w_h": [], "b_h": [], "w_o": [], "b_o": [],
    "pca_mean": [], "pca_components": [], "explained_variance": [], "n_output_logits": "",
    "preprocess_required": false, "yes_children_dict": "", "split_feats_dict": "",
    "split_vals_dict": "", "logits_dict": "", "preprocess_in_clean": false})");
}

// Three classes over two attributes by energy: at most 6.0 -> 1, up to
// 13.5 -> 0, above -> 2.
inline Json dt3_vars() {
  Json v = base_vars();
  v["n_attrs"] = 2;
  v["n_classes"] = 3;
  v["important_idxs"] = {0, 1};
  v["target_column"] = 2;
  v["energy_thresholds"] = {6.0, 13.5};
  v["leaf_labels"] = {0.0, 2.0};
  v["default_label"] = 1;
  v["start_label"] = "";
  v["model_cap"] = 2;
  return v;
}

// Two classes, two attributes: class 0 when attribute 1 is below 0.5.
inline Json rf2_vars() {
  Json v = base_vars();
  v["model_type"] = "'RF'";
  v["n_attrs"] = 2;
  v["important_idxs"] = {0, 1};
  v["target_column"] = 2;
  v["n_boosters"] = 2;
  v["split_vals_dict"] = "{0: array([0.5, 0.0, 0.0]), 1: array([0.0])}";
  v["split_feats_dict"] = "{0: array([1, 0, 0]), 1: array([0])}";
  v["yes_children_dict"] = "{0: array([1, -1, -1]), 1: array([-1])}";
  v["logits_dict"] = "{0: array([0.0, 0.25, -0.125]), 1: array([0.06])}";
  return v;
}

// Three classes, one attribute: the class is the attribute's value (0, 1, 2).
// `scale` multiplies every leaf value (large scales test the softmax).
inline Json rf3_vars(double scale = 1.0) {
  Json v = base_vars();
  v["model_type"] = "'RF'";
  v["n_classes"] = 3;
  v["n_boosters"] = 3;
  v["split_vals_dict"] = "{0: array([0.5, 0.0, 0.0]), 1: array([0.5, 0.0, 1.5, 0.0, 0.0]), 2: array([1.5, 0.0, 0.0])}";
  v["split_feats_dict"] = "{0: array([0, 0, 0]), 1: array([0, 0, 0, 0, 0]), 2: array([0, 0, 0])}";
  v["yes_children_dict"] = "{0: array([1, -1, -1]), 1: array([1, -1, 3, -1, -1]), 2: array([1, -1, -1])}";
  auto s = [scale](double x) {
    std::ostringstream o;
    o.precision(17);
    o << x * scale;
    std::string t = o.str();
    if (t.find_first_of(".e") == std::string::npos) t += ".0";
    return t;
  };
  v["logits_dict"] = "{0: array([0.0, " + s(2) + ", 0.0]), 1: array([0.0, 0.0, 0.0, " + s(2) +
                     ", 0.0]), 2: array([0.0, 0.0, " + s(1) + "])}";
  return v;
}

// rf3_vars with each tree repeated `per_class` times: the same classes from
// a forest large enough for the worker pool to be worth starting.
inline Json rf3_many_vars(int per_class) {
  const std::vector<std::vector<std::string>> trees = {
      {"[0.5, 0.0, 0.0]", "[0, 0, 0]", "[1, -1, -1]", "[0.0, 2.0, 0.0]"},
      {"[0.5, 0.0, 1.5, 0.0, 0.0]", "[0, 0, 0, 0, 0]", "[1, -1, 3, -1, -1]", "[0.0, 0.0, 0.0, 2.0, 0.0]"},
      {"[1.5, 0.0, 0.0]", "[0, 0, 0]", "[1, -1, -1]", "[0.0, 0.0, 1.0]"}};
  std::string tables[4] = {"{", "{", "{", "{"};
  for (int t = 0; t < 3 * per_class; ++t)
    for (int k = 0; k < 4; ++k) tables[k] += (t ? ", " : "") + std::to_string(t) + ": array(" + trees[t % 3][k] + ")";
  Json v = rf3_vars();
  v["n_boosters"] = 3 * per_class;
  v["split_vals_dict"] = tables[0] + "}";
  v["split_feats_dict"] = tables[1] + "}";
  v["yes_children_dict"] = tables[2] + "}";
  v["logits_dict"] = tables[3] + "}";
  return v;
}

// A network without hidden layer and one logit: class 1 when a >= b.
inline Json nn1_vars() {
  Json v = base_vars();
  v["model_type"] = "'NN'";
  v["n_attrs"] = 2;
  v["important_idxs"] = {0, 1};
  v["target_column"] = 2;
  v["w_h"] = Json::parse("[[1.0, -1.0]]");
  v["b_h"] = Json::parse("[0.0]");
  v["n_output_logits"] = 1;
  return v;
}

// A network with a hidden layer and three logits: identity hidden layer,
// the class is the position of the largest of (a, b, (a+b)/2 + 1).
inline Json nn3_vars() {
  Json v = nn1_vars();
  v["n_classes"] = 3;
  v["w_h"] = Json::parse("[[1.0, 0.0], [0.0, 1.0]]");
  v["b_h"] = Json::parse("[0.0, 0.0]");
  v["w_o"] = Json::parse("[[1.0, 0.0], [0.0, 1.0], [0.5, 0.5]]");
  v["b_o"] = Json::parse("[0.0, 0.0, 1.0]");
  v["n_output_logits"] = 3;
  return v;
}

inline std::string render(const Json& vars) { return reporting::Reporting().print_predictor_template(vars); }

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One written program in a private folder, with helpers to run it.
class Program {
 public:
  explicit Program(const Json& vars, const std::string& name = "a.py")
      : path_(dir_.path() + "/" + name), tmp_(dir_.path() + "/tmp") {
    write_file(path_, render(vars) + "\n");
    std::filesystem::create_directory(tmp_);
  }
  const std::string& path() const { return path_; }
  std::string dir() const { return dir_.path(); }
  // The folder the program's temporary files go to (TMPDIR).
  const std::string& tmp() const { return tmp_; }

  // Writes a data file into the program's folder and returns its path.
  std::string data(const std::string& name, const std::string& text) const {
    const std::string p = dir_.path() + "/" + name;
    write_file(p, text);
    return p;
  }

  support::subprocess::Result run(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), {"/usr/bin/python3", path_});
    support::subprocess::Options options;
    options.cwd = dir_.path();
    options.env_set = std::move(env);
    options.env_set.push_back("TMPDIR=" + tmp_);
    options.timeout_seconds = 600;
    return support::subprocess::run(args, options);
  }

  // Runs python code with the program importable as module `a`.
  support::subprocess::Result python(const std::string& code) const {
    support::subprocess::Options options;
    options.cwd = dir_.path();
    options.env_set = {"TMPDIR=" + tmp_};
    options.timeout_seconds = 600;
    return support::subprocess::run({"/usr/bin/python3", "-c", code}, options);
  }

 private:
  support::fs::ScratchDir dir_{"predtest"};
  std::string path_, tmp_;
};

}  // namespace tessaro::predictor_test
