// The priming command: a grown network primed on real and small tables,
// its tables and figures in the model state, and the ways it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capacity/sizer.h"
#include "core/vlmstate.h"
#include "meter_run.h"
#include "network/network.h"
#include "support/csv.h"
#include "support/fs.h"
#include "support/rng.h"
#include "support/subprocess.h"

namespace tessaro::tools::train_pytorch_sigmoid {
// Declared by hand because no header included here provides it. The namespace, name and parameter
// type must match the definition, or the tests fail to link.
void run(const std::vector<std::string>& args);
}

namespace {

using meter_test::run_tool;
using tessaro::core::vlmstate::VLMModel;
using tessaro::network::Layer;
using tessaro::network::Network;
namespace tp = tessaro::tools::train_pytorch_sigmoid;

// The source directory comes in as a macro from the build, so the data files are found whatever
// folder the tests run in.
const std::string kData = std::string(TESSARO_SOURCE_DIR) + "/tests/data/";

std::string read(const std::string& path) { return tessaro::support::csv::read_file(path); }

// Builds a network from its layer widths, with a ReLU between each two linear layers and none
// after the last: {2, 4, 1} gives linear 2 to 4, ReLU, linear 4 to 1. Weight matrices are outputs
// by inputs. All weights are 0.1 and all biases 0.01, so the units of a layer start out identical.
Network layered(std::vector<int64_t> widths) {
  Network net;
  // Written as i + 1 < size because size() is unsigned: size() - 1 would wrap round for an empty
  // list. Fewer than two widths give a network without layers.
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    if (i) net.layers.push_back(Layer::relu());
    net.layers.push_back(Layer::linear(Eigen::MatrixXd::Constant(widths[i + 1], widths[i], 0.1),
                                       Eigen::VectorXd::Constant(widths[i + 1], 0.01),
                                       tessaro::network::DType::Float32));
  }
  return net;
}

// A scratch folder holding one complete input set for the command. The file names are fixed, so
// setup, args and state agree on them, and a second setup in the same Folder overwrites the first.
struct Folder {
  tessaro::support::fs::ScratchDir dir{"priming"};
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }

  // A split model state, the network file and the two tables.
  void setup(const Network& net, const std::string& train, const std::string& val, double test_perc = 0.25) const {
    tessaro::network::save(net, at("model.pt"));
    VLMModel vlm(at("model.vlm"));
    // The two shares sum to 1. A test_perc of 1.0 leaves a training share of 0, which the tests
    // use as the unsplit case.
    vlm.set_split(1.0 - test_perc, test_perc);
    // Recognisable leftovers in the output tables: a priming that writes only the hidden tables
    // would leave these 9.0 values behind.
    vlm.w_o = nlohmann::ordered_json::array({{9.0}});
    vlm.b_o = nlohmann::ordered_json::array({9.0});
    vlm.save();
    // The temporary stream closes at the end of the statement, so the table is fully on disk
    // before a tool opens it.
    std::ofstream(at("train.csv")) << train;
    std::ofstream(at("val.csv")) << val;
  }
  // The three positional files come first, in the order network, training table, validation table;
  // options follow them.
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {at("model.pt"), at("train.csv"), at("val.csv")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Loads the state from disk on each call, so a test sees what the command saved and a copy taken
  // earlier stays as it was.
  VLMModel state() const {
    VLMModel vlm(at("model.vlm"));
    vlm.load();
    return vlm;
  }
};

// Two attributes; class 1 when the first is the larger.
std::string separable(int rows, uint32_t seed) {
  // A fixed seed gives the same table on each run; different seeds give the training and
  // validation tables different rows.
  tessaro::support::rng::RandomState rng(seed);
  std::string s;
  for (int r = 0; r < rows; ++r) {
    // The value for a is drawn before the one for b. Rounding to three decimals makes ties
    // possible, and a tie gets class 0 because the test is a > b.
    const double a = std::round(rng.random_sample() * 1000) / 1000, b = std::round(rng.random_sample() * 1000) / 1000;
    s += std::to_string(a) + "," + std::to_string(b) + "," + (a > b ? "1" : "0") + "\n";
  }
  return s;
}

// The predicted classes of the model state's tables for `csv`, as the
// written predictor computes them.
double table_accuracy(const VLMModel& vlm, const std::string& csv) {
  // The parsed table is stored column by column, so row r of column c is at c * rows + r. The last
  // column is the class, the ones before it are attributes. With 100 rows, attribute 1 of row 5 is
  // at 105.
  auto t = tessaro::support::csv::parse_numeric(csv);
  const auto& w_h = vlm.w_h;
  const auto& w_o = vlm.w_o;
  int right = 0;
  for (std::size_t r = 0; r < t.rows; ++r) {
    std::vector<double> h;
    for (std::size_t i = 0; i < w_h.size(); ++i) {
      double s = vlm.b_h[i].get<double>();
      for (std::size_t c = 0; c + 1 < t.cols; ++c) s += w_h[i][c].get<double>() * t.data[c * t.rows + r];
      // Without an output table the hidden table is the whole network and its sums are the logits,
      // so they must not be clipped at zero. With one, this is the ReLU between the stages.
      h.push_back(w_o.empty() ? s : std::max(0.0, s));
    }
    std::vector<double> logits = h;
    if (!w_o.empty()) {
      logits.clear();
      for (std::size_t j = 0; j < w_o.size(); ++j) {
        double s = vlm.b_o[j].get<double>();
        for (std::size_t i = 0; i < h.size(); ++i) s += w_o[j][i].get<double>() * h[i];
        logits.push_back(s);
      }
    }
    // A single logit means class 1 from 0 upwards, the point where its sigmoid reaches 0.5. With
    // several, the index of the largest is the class, and the first one wins a tie: {0.2, 1.5,
    // 1.5} gives 1.
    const int pred = logits.size() == 1 ? logits[0] >= 0
                                         : static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    right += pred == static_cast<int>(t.data[(t.cols - 1) * t.rows + r]);
  }
  return static_cast<double>(right) / static_cast<double>(t.rows);
}

TEST(TrainPytorchSigmoid, PrimesASeparableTableIntoTheModelState) {
  Folder f;
  const Network grown = layered({2, 4, 1});
  f.setup(grown, separable(300, 1), separable(100, 2));
  // Kept to show that priming writes its result to the model state and leaves the network file
  // byte for byte the same.
  const std::string pt_before = read(f.at("model.pt"));
  auto o = run_tool(&tp::run, f.args({"-max_epochs", "4", "-b_per_e", "300", "-stopat", "0.85"}));
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_NE(o.out.find("Priming completed in "), std::string::npos);
  EXPECT_NE(o.log.find("Using the ADAM optimizer..."), std::string::npos);
  EXPECT_NE(o.log.find(std::string(50, ' ') + "Ending NN Training."), std::string::npos);
  EXPECT_EQ(read(f.at("model.pt")), pt_before);

  const VLMModel vlm = f.state();
  EXPECT_EQ(vlm.modeltype, tessaro::core::vlmstate::PTMODEL);
  EXPECT_EQ(vlm.n_classes, 2);
  EXPECT_EQ(vlm.target_acc, 0.85);
  EXPECT_GT(vlm.accuracy.get<double>(), 0.9);
  EXPECT_GT(vlm.val_accuracy.get<double>(), 0.9);
  // The expected capacity is computed from the grown network's widths, so priming may change the
  // weights but not the shape.
  EXPECT_EQ(vlm.MEC, tessaro::capacity::sizer(grown.linear_widths()).capacity);
  EXPECT_TRUE(vlm.capacity_utilized.is_number_integer());
  // One row per hidden unit and one column per attribute, then one output row over the four hidden
  // units. The ASSERT on the row count stops the test before w_h[0] is indexed on an empty table.
  ASSERT_EQ(vlm.w_h.size(), 4u);
  EXPECT_EQ(vlm.w_h[0].size(), 2u);
  EXPECT_EQ(vlm.b_h.size(), 4u);
  ASSERT_EQ(vlm.w_o.size(), 1u);
  EXPECT_EQ(vlm.w_o[0].size(), 4u);
  EXPECT_EQ(vlm.b_o.size(), 1u);
  EXPECT_EQ(vlm.n_output_logits, 1);
  // The tables are the primed network itself.
  const Network primed = tessaro::network::from_document(vlm.getModel());
  // The flat weight values run row by row: index 3 of this 4 x 2 matrix is 1 * 2 + 1, so row 1,
  // column 1.
  EXPECT_EQ(primed.layers[0].weight.values[3], vlm.w_h[1][1].get<double>());
  // On 100 validation rows a tolerance of 0.02 allows about two rows to be classed differently by
  // this recomputation in doubles.
  EXPECT_NEAR(table_accuracy(vlm, read(f.at("val.csv"))), vlm.val_accuracy.get<double>(), 0.02);

  // The same files prime to the same weights.
  auto again = run_tool(&tp::run, f.args({"-max_epochs", "4", "-b_per_e", "300", "-stopat", "0.85"}));
  ASSERT_EQ(again.status, 0);
  // The second run starts from the state the first one wrote, so equal weights also show that
  // earlier results do not feed into a new priming.
  EXPECT_EQ(f.state().w_h, vlm.w_h);
}

TEST(TrainPytorchSigmoid, ThreeClassesUnsplitAndAOneStageNetwork) {
  Folder f;
  const std::string iris = read(kData + "iris_clean.csv");
  f.setup(layered({4, 5, 3}), iris, iris, 1.0);
  auto o = run_tool(&tp::run, f.args({"-max_epochs", "2", "-b_per_e", "40", "-json", "-balance_batches"}));
  ASSERT_EQ(o.status, 0) << o.log;
  // rfind with position 0 only matches at the very start, so nothing may be printed before the
  // first JSON record.
  EXPECT_EQ(o.out.rfind("{\"Epoch\":0, \"Train_acc\":", 0), 0u);
  EXPECT_NE(o.log.find("Data Indices Broken into sets by labels:[[0], [1], [2]]"), std::string::npos);
  VLMModel vlm = f.state();
  EXPECT_EQ(vlm.n_output_logits, 3);
  EXPECT_EQ(vlm.val_accuracy, 0);  // unsplit: left as loaded
  EXPECT_EQ(vlm.capacity_utilized, vlm.MEC);
  EXPECT_GT(table_accuracy(vlm, iris), 0.6);

  // One stage: w_o and b_o of the earlier priming are emptied.
  Folder g;
  g.setup(layered({4, 3}), iris, iris, 1.0);
  o = run_tool(&tp::run, g.args({"-max_epochs", "1", "-b_per_e", "10"}));
  ASSERT_EQ(o.status, 0) << o.log;
  vlm = g.state();
  EXPECT_EQ(vlm.w_h.size(), 3u);
  EXPECT_EQ(vlm.n_output_logits, 3);
  // Matches four weights and one bias for each of the three outputs: (4 + 1) * 3 = 15.
  EXPECT_EQ(vlm.MEC, 15);
  EXPECT_TRUE(vlm.w_o.empty());
  EXPECT_TRUE(vlm.b_o.empty());
  EXPECT_NE(o.log.find("w_o: []"), std::string::npos);
}

// Values near 10 and hidden biases of -1000: the grown network separates
// the classes exactly, while every fresh start begins with all hidden units
// dead and cannot learn. Priming keeps the grown network.
TEST(TrainPytorchSigmoid, StartsWorseThanTheGrownNetworkKeepIt) {
  Folder f;
  Network grown;
  Eigen::MatrixXd w_h(2, 2), w_o(1, 2);
  // Each hidden unit undoes the shift of 10 on its own attribute: 100 * (10 + a) - 1000 = 100 * a.
  // The output takes the difference, so a = 0.6 and b = 0.4 give 60 - 40 = 20 and class 1.
  w_h << 100, 0, 0, 100;
  w_o << 1, -1;
  grown.layers.push_back(Layer::linear(w_h, Eigen::VectorXd::Constant(2, -1000), tessaro::network::DType::Float32));
  grown.layers.push_back(Layer::relu());
  grown.layers.push_back(Layer::linear(w_o, Eigen::VectorXd::Zero(1), tessaro::network::DType::Float32));
  // Adds 10 to both attributes and copies the label with its leading comma: "0.6,0.4,1" becomes
  // "10.600000,10.400000,1". It cuts at the first and last comma, so it fits tables of exactly two
  // attributes.
  auto shifted = [](const std::string& csv) {
    std::string out, line;
    std::istringstream in(csv);
    while (std::getline(in, line)) {
      const auto c1 = line.find(','), c2 = line.rfind(',');
      out += std::to_string(10 + std::stod(line.substr(0, c1))) + "," +
             std::to_string(10 + std::stod(line.substr(c1 + 1, c2 - c1 - 1))) + line.substr(c2) + "\n";
    }
    return out;
  };
  f.setup(grown, shifted(separable(200, 5)), shifted(separable(80, 6)));
  auto o = run_tool(&tp::run, f.args({"-max_epochs", "3", "-b_per_e", "20"}));
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_NE(o.log.find("keeping the grown network"), std::string::npos) << o.log;
  const VLMModel vlm = f.state();
  EXPECT_GT(vlm.val_accuracy.get<double>(), 0.97);
  EXPECT_GT(vlm.accuracy.get<double>(), 0.97);
  // Exact comparison works because 100 and -1000 have exact Float32 values; a single training step
  // on the kept weights would show here.
  EXPECT_EQ(vlm.w_h[0][0], 100.0);
  EXPECT_EQ(vlm.b_h[1], -1000.0);
  EXPECT_GT(table_accuracy(vlm, read(f.at("val.csv"))), 0.97);
}

TEST(TrainPytorchSigmoid, HopelessStartsAreGivenUpFourTimes) {
  Folder f;
  std::string flat;
  // All rows have the same attributes and the labels alternate, so whatever a network predicts is
  // right for 20 of the 40 rows.
  for (int r = 0; r < 40; ++r) flat += "0.5,0.5," + std::to_string(r % 2) + "\n";
  f.setup(layered({2, 3, 1}), flat, flat);
  auto o = run_tool(&tp::run, f.args({"-max_epochs", "5", "-b_per_e", "2"}));
  ASSERT_EQ(o.status, 0) << o.log;
  std::size_t starts = 0;
  // Counts the optimizer line, which stands for one start each time; searching on from at + 1
  // keeps the loop from finding the same line again.
  for (auto at = o.log.find("Using the ADAM optimizer..."); at != std::string::npos;
       at = o.log.find("Using the ADAM optimizer...", at + 1))
    ++starts;
  EXPECT_EQ(starts, 5u);
  EXPECT_EQ(f.state().accuracy, 0.5);
}

TEST(TrainPytorchSigmoid, RefusalsLeaveTheModelStateAlone) {
  Folder f;
  f.setup(layered({2, 3, 1}), separable(40, 3), separable(20, 4));
  const std::string vlm_before = read(f.at("model.vlm"));

  // Status 2 marks option values that are turned down; the failures further on, found while
  // processing, end with -1 and a logged reason.
  auto o = run_tool(&tp::run, f.args({"-O", "-2"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(run_tool(&tp::run, f.args({"-b", "0"})).status, 2);

  o = run_tool(&tp::run, f.args({"-max_epochs", "1", "-json"}));  // 1 x 2 x ln 2 gives one epoch
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(o.log.find("Processing ended due to: JSON progress needs at least two epochs"), std::string::npos);

  // Both rows have class 1, which leaves nothing to tell apart.
  std::ofstream(f.at("one.csv")) << "0.1,0.2,1\n0.3,0.4,1\n";
  o = run_tool(&tp::run, {f.at("model.pt"), f.at("one.csv"), f.at("val.csv")});
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(o.log.find("Processing ended due to: the training table holds a single class"), std::string::npos);

  // The message counts rows from 1, so the nan in the second line is row 2.
  std::ofstream(f.at("nan.csv")) << "0.1,0.2,1\n0.3,0.4,nan\n0.5,0.1,0\n";
  o = run_tool(&tp::run, {f.at("model.pt"), f.at("nan.csv"), f.at("val.csv")});
  EXPECT_NE(o.log.find("Processing ended due to: row 2 of the training table has no class index"), std::string::npos);

  std::ofstream(f.at("wide.csv")) << "0.1,0.2,0.3,1\n0.3,0.4,0.5,0\n";
  o = run_tool(&tp::run, {f.at("model.pt"), f.at("wide.csv"), f.at("val.csv")});
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(o.log.find("the network takes 2 attributes"), std::string::npos);
  // Compared once after all the refusals above, so a write by any of them would show.
  EXPECT_EQ(read(f.at("model.vlm")), vlm_before);

  // Without a model state the command has to fail, and must not create a new one on the way.
  std::filesystem::remove(f.at("model.vlm"));
  o = run_tool(&tp::run, f.args({"-max_epochs", "1", "-b_per_e", "1"}));
  EXPECT_EQ(o.status, -1);
  EXPECT_FALSE(std::filesystem::exists(f.at("model.vlm")));
}

TEST(TrainPytorchSigmoid, ANetworkFileWithoutFolderUsesTheCurrentFolder) {
  Folder f;
  f.setup(layered({2, 3, 1}), separable(40, 5), separable(20, 6));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(f.dir.path());
  auto o = run_tool(&tp::run, {"model.pt", "train.csv", "val.csv", "-max_epochs", "1", "-b_per_e", "5"});
  // The working folder belongs to the whole process. It is restored before the ASSERT, which
  // returns from the test on failure and would leave later tests in a scratch folder.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(f.state().w_h.size(), 3u);
}

TEST(TrainPytorchSigmoid, AProgramWithoutThePlugInSaysSo) {
  Folder f;
  f.setup(layered({2, 3, 1}), separable(40, 7), separable(20, 8));
  std::filesystem::create_directories(f.at("bin"));
  // The program looks for its library relative to its own place: a copy in bin/ searches the
  // scratch folder's lib/tessaro/, which does not exist.
  std::filesystem::copy_file(std::string(TESSARO_BIN_DIR) + "/tessaro-tool", f.at("bin/tessaro-tool"));
  const auto r = tessaro::support::subprocess::run(
      {f.at("bin/tessaro-tool"), "train_pytorch_sigmoid", f.at("model.pt"), f.at("train.csv"), f.at("val.csv")},
      {"", f.dir.path(), {}, 60});
  // An exit status keeps only its low eight bits, so -1 from the tool arrives here as 255.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Processing ended due to: the network training library is missing: " + f.at("lib/tessaro/")),
            std::string::npos)
      << r.err;
}

// The network tools read every file before the plug-in loads: a refused run
// names its file, and costs nothing of the library's load (here it has none
// to load).
TEST(TrainPytorchSigmoid, RefusedFilesAreNamedBeforeThePlugInLoads) {
  Folder f;
  f.setup(layered({2, 3, 1}), separable(40, 9), separable(20, 10));
  std::filesystem::create_directories(f.at("bin"));
  std::filesystem::copy_file(std::string(TESSARO_BIN_DIR) + "/tessaro-tool", f.at("bin/tessaro-tool"));
  // Each command names missing.csv in one of the table places. The last also names a network file
  // that does not exist, yet the error still has to name the table.
  const std::vector<std::string> refused[] = {
      {"train_pytorch_sigmoid", f.at("model.pt"), f.at("missing.csv"), f.at("val.csv")},
      {"train_pytorch_sigmoid", f.at("model.pt"), f.at("train.csv"), f.at("missing.csv")},
      {"predict_sgd_time", f.at("model.pt"), f.at("missing.csv"), f.at("val.csv")},
      {"predict_sgd_time", f.at("none.pt"), f.at("train.csv"), f.at("missing.csv")},
  };
  for (const auto& words : refused) {
    std::vector<std::string> cmd{f.at("bin/tessaro-tool")};
    cmd.insert(cmd.end(), words.begin(), words.end());
    const auto r = tessaro::support::subprocess::run(cmd, {"", f.dir.path(), {}, 60});
    EXPECT_EQ(r.status, 255) << words[0];
    EXPECT_NE(r.err.find("Processing ended due to: "), std::string::npos) << words[0] << ": " << r.err;
    EXPECT_NE(r.err.find(f.at("missing.csv")), std::string::npos) << words[0] << ": " << r.err;
    // The copied program has no library to load, so a load tried before the file check would put
    // this message in the error output.
    EXPECT_EQ(r.err.find("network training library"), std::string::npos) << words[0] << ": " << r.err;
  }
}

}  // namespace
