// The written program against the models themselves: a threshold model's
// own source and the program classify every row alike, and whole runs of
// tessaro leave a program whose validation accuracy is the system meter's.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "core/vlmstate.h"
#include "kiv/predictor_step.h"
#include "network/network.h"
#include "network/torch_engine.h"
#include "predictor_fixture.h"
#include "support/exits.h"
#include "support/pyformat.h"
#include "tools/measured_xgboost.h"

namespace tessaro::tools {
namespace buildMEClassifier { void run(const std::vector<std::string>& args); }
namespace get_model_info { void run(const std::vector<std::string>& args); }
namespace autosizing_thermal_NN { void run(const std::vector<std::string>& args); }
namespace train_pytorch_sigmoid { void run(const std::vector<std::string>& args); }
}  // namespace tessaro::tools

namespace tessaro::predictor_test {
namespace {

namespace ps = kiv::predictor_step;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string model_facts(const std::string& vlm) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  try {
    tools::get_model_info::run({vlm});
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
  return out.str();
}

// The iris clean table with two classes (setosa or not) and with three.
std::vector<std::tuple<std::string, std::string, int>> iris_tables() {
  const std::string iris = read_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris_clean.csv");
  std::string two_class;
  for (const auto& line : lines_of(iris))
    two_class += line.substr(0, line.size() - 1) + (line.back() == '0' ? "0" : "1") + "\n";
  return {{"two", two_class, 2}, {"three", iris, 3}};
}

// The facts of a run on a headerless clean table.
ps::RunFacts clean_table_facts(const std::string& kind, int n_classes, int n_attrs = 4) {
  ps::RunFacts f;
  f.algorithm = kind;
  f.inputs = {"train.csv"};
  f.headerless = true;
  for (int c = 0; c <= n_attrs; ++c) f.csv_header.push_back(std::to_string(c));
  f.target_column = n_attrs;
  f.n_attrs = n_attrs;
  f.n_classes = n_classes;
  return f;
}

// Runs a tool with its standard output set aside.
void quietly(void (*tool)(const std::vector<std::string>&), const std::vector<std::string>& args) {
  std::ostringstream sink;
  auto* old = std::cout.rdbuf(sink.rdbuf());
  try {
    tool(args);
  } catch (...) {
    std::cout.rdbuf(old);
    throw;
  }
  std::cout.rdbuf(old);
}

// The threshold builder also leaves its own numeric classifier in the model
// file; the program written from the model facts must agree with it row by
// row, for two classes (alternating bands) and three (label table), and
// count as many correct training rows as the builder recorded (iris has
// midpoints that round onto a neighbouring energy).
TEST(PredictorModels, ThresholdProgramAgreesWithTheBuildersOwnSource) {
  for (const auto& [name, table, n_classes] : iris_tables()) {
    support::fs::ScratchDir dir("predmodels");
    const std::string train = dir.path() + "/train.csv";
    write_file(train, table);
    quietly(&tools::buildMEClassifier::run, {dir.path() + "/model.pt", train, train});

    Json vars = ps::predictor_vars(clean_table_facts("DT", n_classes), ps::parse_model_info(model_facts(dir.path() + "/model.vlm")));
    ps::write_predictor(dir.path() + "/a.py", vars);
    write_file(dir.path() + "/own.py", read_file(dir.path() + "/model.pt"));

    support::subprocess::Options o;
    o.cwd = dir.path();
    o.timeout_seconds = 600;
    auto r = support::subprocess::run(
        {"/usr/bin/python3", "-c",
         "import numpy as np, a, own\n"
         "X = np.loadtxt('train.csv', delimiter=',', ndmin=2)[:, :-1]\n"
         "mine = a.__dict__['__classify'](X)\n"
         "theirs = own.classify(X)\n"
         "print(len(X), int(np.sum(mine != theirs)))\n"},
        o);
    ASSERT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, "150 0\n") << name;

    core::vlmstate::VLMModel vlm(dir.path() + "/model.vlm");
    vlm.load();
    auto validated = support::subprocess::run({"/usr/bin/python3", "a.py", "train.csv", "-validate", "-json"}, o);
    ASSERT_EQ(validated.status, 0) << name << validated.err;
    EXPECT_EQ(Json::parse(validated.out)["number_correct"].get<long>(), std::lround(vlm.accuracy.get<double>() * 150.0))
        << name;
  }
}

// The forest program counts as many correct rows as the booster itself did
// on its training and validation parts, for two and three classes.
TEST(PredictorModels, ForestProgramMatchesTheBoostersAccuracy) {
  for (const auto& [name, table, n_classes] : iris_tables()) {
    support::fs::ScratchDir dir("predforest");
    std::string train, val;
    int i = 0;
    for (const auto& line : lines_of(table)) (i++ % 3 == 0 ? val : train) += line + "\n";
    write_file(dir.path() + "/train.csv", train);
    write_file(dir.path() + "/val.csv", val);
    tools::measured_xgboost::run({dir.path() + "/model.pt", dir.path() + "/train.csv", dir.path() + "/val.csv"});
    core::vlmstate::VLMModel vlm(dir.path() + "/model.vlm");
    vlm.load();

    Json vars = ps::predictor_vars(clean_table_facts("RF", n_classes), ps::parse_model_info(model_facts(dir.path() + "/model.vlm")));
    ps::write_predictor(dir.path() + "/a.py", vars);
    support::subprocess::Options o;
    o.cwd = dir.path();
    o.timeout_seconds = 600;
    for (const auto& [part, expected] : {std::pair{std::string("train.csv"), vlm.accuracy.get<double>()},
                                         std::pair{std::string("val.csv"), vlm.val_accuracy.get<double>()}}) {
      auto r = support::subprocess::run({"/usr/bin/python3", "a.py", part, "-validate", "-json"}, o);
      ASSERT_EQ(r.status, 0) << name << r.err;
      const Json j = Json::parse(r.out);
      EXPECT_NEAR(j["number_correct"].get<double>() / j["instance_count"].get<double>(), expected, 1e-12)
          << name << " " << part;
    }
  }
}

// A table of events whose columns are large numbers: a Unix time 5 to 40
// seconds after the previous event, an amount in cents and a fraction; the
// state follows the time of day and the amount, with some noise.
Eigen::MatrixXd event_table(int rows) {
  Eigen::MatrixXd t(rows, 4);
  double time = 1700000000;
  for (int i = 0; i < rows; ++i) {
    time += 5 + (i * 7919) % 36;
    const double cents = 10000000 + static_cast<double>((i * 104729LL * 7) % 990000000);
    int state = (static_cast<long long>(time) / 700 % 3 + (cents > 500000000 ? 1 : 0)) % 3;
    if (i % 23 == 0) state = (state + 1) % 3;
    t.row(i) << time, cents, (i * 37 % 101) / 101.0, state;
  }
  return t;
}

std::string csv_text(const Eigen::MatrixXd& t) {
  std::string s;
  for (Eigen::Index r = 0; r < t.rows(); ++r)
    for (Eigen::Index c = 0; c < t.cols(); ++c)
      s += support::pyformat::float_repr(t(r, c)) + (c + 1 < t.cols() ? "," : "\n");
  return s;
}

// The booster's classes and probabilities (rows x classes) from the kept
// trees; the class is the first of the most probable ones.
std::pair<std::vector<int64_t>, std::vector<float>> booster_answers(tools::measured_xgboost::Booster& booster,
                                                                     const Eigen::MatrixXd& table, int64_t iterations) {
  const Eigen::Index d = table.cols() - 1;
  tools::measured_xgboost::DMatrix data(table.leftCols(d), table.col(d));
  int64_t k = 0;
  std::vector<float> p = booster.predict(data, iterations, &k);
  std::vector<int64_t> classes;
  for (Eigen::Index r = 0; r < table.rows(); ++r)
    classes.push_back(std::max_element(p.begin() + r * k, p.begin() + (r + 1) * k) - (p.begin() + r * k));
  return {classes, p};
}

// The booster compares 32-bit floats: a cell on a split value, or less than
// a 32-bit step below it, goes to the "no" child, whatever its 64-bit value.
// The program must answer as the booster itself, on the training rows and
// on rows set to every split value, its 32-bit neighbours and values that
// round onto them, and count as many correct rows as the booster.
TEST(PredictorModels, ForestProgramDecidesAsTheBoosterDoes) {
  namespace mx = tools::measured_xgboost;
  support::fs::ScratchDir dir("predf32");
  const std::string at = dir.path() + "/";
  const Eigen::MatrixXd all = event_table(900);
  Eigen::MatrixXd train(600, 4), val(300, 4);
  for (Eigen::Index r = 0; r < all.rows(); ++r) {
    if (r % 3 == 2) val.row(r / 3) = all.row(r);
    else train.row(r - r / 3) = all.row(r);
  }
  mx::Fitted fitted = mx::fit_xgb_model_standard(train.leftCols(3), train.col(3), val.leftCols(3), val.col(3), 10, 300,
                                                 4, 0.3, 2);
  mx::Booster& booster = *fitted.booster;
  const int64_t iterations = booster.best_ntree_limit;
  const std::string dump = booster.dump();
  {
    core::vlmstate::VLMModel vlm(at + "model.vlm");
    vlm.setModel(at + "model.pt", core::vlmstate::XGBMODEL);
    vlm.n_classes = 3;
    vlm.n_components = 3;
    mx::update_vlmstate(vlm, iterations, dump);
  }
  Json vars = ps::predictor_vars(clean_table_facts("RF", 3, 3), ps::parse_model_info(model_facts(at + "model.vlm")));
  ps::write_predictor(at + "a.py", vars);

  // Every split of the kept trees, each on its own training row.
  std::vector<std::string> lines = lines_of(dump);
  std::vector<Eigen::RowVectorXd> probes;
  for (std::size_t i = 0, tree = 0; i < lines.size() && tree < 3 * static_cast<std::size_t>(iterations); ++i) {
    if (lines[i].rfind("booster[", 0) != 0) continue;
    ++tree;
    const mx::Tree t = mx::make_tree(i, lines);
    for (std::size_t node = 0; node < t.yes_children.size(); ++node) {
      if (t.yes_children[node] == -1) continue;
      const float split = t.split_vals[node];
      const double below = split - std::nextafter(split, -INFINITY), above = std::nextafter(split, INFINITY) - split;
      for (double value : {double(split), split - below, split + above, split - below / 4, split - below / 2,
                           split + above / 4}) {
        Eigen::RowVectorXd row = train.row(static_cast<Eigen::Index>(probes.size()) % train.rows());
        row[t.split_feats[node]] = value;
        probes.push_back(row);
      }
    }
  }
  ASSERT_GT(probes.size(), 100u);
  Eigen::MatrixXd probe_table(static_cast<Eigen::Index>(probes.size()), 4);
  for (std::size_t r = 0; r < probes.size(); ++r) probe_table.row(static_cast<Eigen::Index>(r)) = probes[r];

  support::subprocess::Options o;
  o.cwd = dir.path();
  o.timeout_seconds = 600;
  for (auto [name, table] : {std::pair{"train.csv", train}, std::pair{"probes.csv", probe_table}}) {
    SCOPED_TRACE(name);
    const auto [classes, probabilities] = booster_answers(booster, table, iterations);
    write_file(at + name, csv_text(table));
    auto r = support::subprocess::run(
        {"/usr/bin/python3", "-c",
         "import json, sys, numpy as np, a\n"
         "X = np.loadtxt(sys.argv[1], delimiter=',', ndmin=2)[:, :-1]\n"
         "classify = a.__dict__['__classify']\n"
         "print(json.dumps({'classes': classify(X).tolist(),\n"
         "                  'p': classify(X, return_probabilities=True).reshape(-1).tolist()}))\n",
         name},
        o);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json got = Json::parse(r.out);
    EXPECT_EQ(got["classes"].get<std::vector<int64_t>>(), classes);
    // Probabilities: the booster's, but for its exponential function, which
    // may round a value to the other neighbouring 32-bit float.
    const auto p = got["p"].get<std::vector<double>>();
    ASSERT_EQ(p.size(), probabilities.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const float q = probabilities[i];
      if (p[i] != q && p[i] != std::nextafter(q, 0.0f) && p[i] != std::nextafter(q, 1.0f)) ++off;
    }
    EXPECT_EQ(off, 0u);

    // The program's own validation counts as many correct rows as the
    // booster gets right.
    long correct = 0;
    for (Eigen::Index row = 0; row < table.rows(); ++row) correct += classes[row] == table(row, 3);
    auto validated = support::subprocess::run({"/usr/bin/python3", "a.py", name, "-validate", "-json"}, o);
    ASSERT_EQ(validated.status, 0) << validated.err;
    const Json report = Json::parse(validated.out);
    EXPECT_EQ(report["instance_count"].get<long>(), table.rows());
    EXPECT_EQ(report["number_correct"].get<long>(), correct);
  }
}

// Two classes apart only by values past half the 32-bit range: the split
// between them is an infinity, which the program must hold and compare as
// the booster does.
TEST(PredictorModels, ForestSplitAtAnInfinityDecidesAsTheBoosterDoes) {
  namespace mx = tools::measured_xgboost;
  support::fs::ScratchDir dir("predinf");
  const std::string at = dir.path() + "/";
  Eigen::MatrixXd train(60, 3), val(30, 3);
  for (Eigen::Index r = 0; r < 90; ++r) {
    const double cls = r % 2;
    Eigen::RowVector3d row((cls ? 3e38 : 2e38) * (1 + (r % 7) / 1000.0), (r * 37 % 101) / 101.0, cls);
    if (r % 3 == 2) val.row(r / 3) = row;
    else train.row(r - r / 3) = row;
  }
  mx::Fitted fitted = mx::fit_xgb_model_standard(train.leftCols(2), train.col(2), val.leftCols(2), val.col(2), 10, 20,
                                                 3, 0.3, 2);
  mx::Booster& booster = *fitted.booster;
  const int64_t iterations = booster.best_ntree_limit;
  const std::string dump = booster.dump();
  ASSERT_NE(dump.find("<inf]"), std::string::npos) << dump;
  {
    core::vlmstate::VLMModel vlm(at + "model.vlm");
    vlm.setModel(at + "model.pt", core::vlmstate::XGBMODEL);
    vlm.n_classes = 2;
    vlm.n_components = 2;
    mx::update_vlmstate(vlm, iterations, dump);
  }
  Json vars = ps::predictor_vars(clean_table_facts("RF", 2, 2), ps::parse_model_info(model_facts(at + "model.vlm")));
  ps::write_predictor(at + "a.py", vars);

  // The training rows, and rows at the ends of the 32-bit range and between.
  Eigen::MatrixXd probes(train.rows() + 6, 3);
  probes.topRows(train.rows()) = train;
  const double top = std::numeric_limits<float>::max();
  const double edges[] = {top, -top, 2.9e38, 1.7e38, 0.0, 3.4e38};
  for (int i = 0; i < 6; ++i) probes.row(train.rows() + i) << edges[i], 0.5, i % 2;
  const auto [classes, probabilities] = booster_answers(booster, probes, iterations);
  write_file(at + "probes.csv", csv_text(probes));
  support::subprocess::Options o;
  o.cwd = dir.path();
  o.timeout_seconds = 600;
  auto r = support::subprocess::run({"/usr/bin/python3", "-c",
                                     "import json, sys, numpy as np, a\n"
                                     "X = np.loadtxt('probes.csv', delimiter=',', ndmin=2)[:, :-1]\n"
                                     "print(json.dumps(a.__dict__['__classify'](X).tolist()))\n"},
                                    o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).get<std::vector<int64_t>>(), classes);
}

// The network program classifies every row as the primed network does in
// the tensor library: the program's own input transforms, then its tables,
// against the network object priming stored, run by libtorch. Two classes
// (one logit, diabetes as it is) and three (iris, scaled into [0, 1] so
// that a short priming learns it).
TEST(PredictorModels, NetworkProgramIsTheTorchForwardPass) {
  std::string iris;
  for (const auto& line : lines_of(read_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris_clean.csv"))) {
    std::istringstream cells(line);
    std::string cell, row;
    for (int c = 0; std::getline(cells, cell, ','); ++c)
      row += (c ? "," : "") + (c < 4 ? std::to_string(std::stod(cell) / 8.0) : cell);
    iris += row + "\n";
  }
  const std::string diabetes = read_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/diabetes_clean.csv");
  for (const auto& [name, table, n_classes, n_attrs] :
       {std::tuple{"diabetes", diabetes, 2, 8}, std::tuple{"iris", iris, 3, 4}}) {
    support::fs::ScratchDir dir("prednet");
    const std::string at = dir.path() + "/";
    std::string train, val;
    int i = 0;
    for (const auto& line : lines_of(table)) (i++ % 3 == 0 ? val : train) += line + "\n";
    write_file(at + "train.csv", train);
    write_file(at + "val.csv", val);
    quietly(&tools::autosizing_thermal_NN::run, {at + "model.pt", at + "train.csv", at + "val.csv"});
    quietly(&tools::train_pytorch_sigmoid::run,
            {at + "model.pt", at + "train.csv", at + "val.csv", "-max_epochs", "3", "-b_per_e", "50"});
    core::vlmstate::VLMModel vlm(at + "model.vlm");
    vlm.load();
    Json vars = ps::predictor_vars(clean_table_facts("NN", n_classes, n_attrs),
                                   ps::parse_model_info(model_facts(at + "model.vlm")));
    ps::write_predictor(at + "a.py", vars);

    support::subprocess::Options o;
    o.cwd = dir.path();
    o.timeout_seconds = 600;
    auto r = support::subprocess::run(
        {"/usr/bin/python3", "-c",
         "import json, numpy as np, a\n"
         "g = vars(a)\n"
         "rows = np.vstack([np.loadtxt(p, delimiter=',', ndmin=2) for p in ('train_unchanged.csv', 'val_unchanged.csv')])\n"
         "x = rows[:, :-1].copy()\n"
         "for step in ('__normalize', '__transform'):\n"
         "    if step in g:\n"
         "        x = g[step](x)\n"
         "print(json.dumps({'x': x.tolist(), 'classes': g['__classify'](x).tolist()}))\n"},
        o);
    ASSERT_EQ(r.status, 0) << name << r.err;
    const Json got = Json::parse(r.out);
    network::torch_engine::FloatTable rows;
    rows.rows = static_cast<int64_t>(got["x"].size());
    rows.cols = static_cast<int64_t>(got["x"][0].size()) + 1;
    for (const auto& x : got["x"]) {
      for (const auto& v : x) rows.values.push_back(v.get<float>());
      rows.values.push_back(0.0f);
    }
    auto engine = network::torch_engine::make();
    engine->load(network::from_document(vlm.getModel()));
    engine->set_tables(rows, rows, false);
    engine->start(network::torch_engine::Optimizer::Adam, 0.001);
    engine->train(false);
    const std::vector<int64_t> torch_classes = engine->predict(network::torch_engine::Which::Val);
    EXPECT_EQ(torch_classes, got["classes"].get<std::vector<int64_t>>()) << name;
    // A short priming of diabetes as it is can end below the grown network,
    // which priming then keeps (it may answer one class); scaled iris learns.
    if (std::string(name) == "iris") {
      EXPECT_GT(std::set<int64_t>(torch_classes.begin(), torch_classes.end()).size(), 1u) << name;
    }
  }
}

// Whole runs: exit 0, a program that predicts one line per row and whose
// validation accuracy is the one the system meter recorded.
TEST(PredictorModels, RunsOfTessaroWriteWorkingPrograms) {
  const std::string tessaro = std::string(TESSARO_BIN_DIR) + "/tessaro";
  if (!std::filesystem::exists(tessaro)) GTEST_SKIP() << "tessaro is not built";
  for (const std::string kind : {"DT", "RF"}) {
    support::fs::ScratchDir dir("predrun");
    std::filesystem::copy_file(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris.csv", dir.path() + "/t.csv");
    support::subprocess::Options o;
    o.cwd = dir.path();
    o.env_set = {"PATH=/usr/bin:/bin"};
    o.timeout_seconds = 600;
    auto run = support::subprocess::run({tessaro, "t.csv", "-f", kind, "-y", "-q", "-json", "run.json"}, o);
    ASSERT_EQ(run.status, 0) << kind << run.out << run.err;
    ASSERT_TRUE(std::filesystem::exists(dir.path() + "/a.py")) << kind;

    auto predicted = support::subprocess::run({"/usr/bin/python3", "a.py", "t.csv"}, o);
    // The labelled table still holds its class column: the program says so.
    EXPECT_EQ(predicted.status, 1) << kind;
    auto validated = support::subprocess::run({"/usr/bin/python3", "a.py", "t.csv", "-validate", "-json"}, o);
    ASSERT_EQ(validated.status, 0) << kind << validated.err;
    ASSERT_EQ(lines_of(validated.out).size(), 1u) << kind;
    const Json report = Json::parse(read_file(dir.path() + "/run.json"));
    EXPECT_EQ(Json::parse(validated.out)["accuracy"]["model_accuracy"],
              report["session"]["system_meter"]["accuracy"]["model_accuracy"])
        << kind;

    std::string test;
    for (const auto& line : lines_of(read_file(dir.path() + "/t.csv"))) test += line.substr(0, line.rfind(',')) + "\n";
    write_file(dir.path() + "/test.csv", test);
    auto rows = support::subprocess::run({"/usr/bin/python3", "a.py", "test.csv"}, o);
    ASSERT_EQ(rows.status, 0) << kind << rows.out << rows.err;
    const auto out = lines_of(rows.out);
    ASSERT_EQ(out.size(), 151u) << kind;
    EXPECT_EQ(out[0], "sepallength,sepalwidth,petallength,petalwidth,Prediction");
    EXPECT_EQ(out[1].rfind("5.1,3.5,1.4,0.2,Iris-", 0), 0u) << out[1];
  }
}

}  // namespace
}  // namespace tessaro::predictor_test
