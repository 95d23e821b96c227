// The network tools: the builder command end to end on real tables, and the
// meter, printer and ONNX export on stored networks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <onnx/onnx_pb.h>

#include <filesystem>
#include <fstream>

#include "../common/bounded.h"
#include "core/vlmstate.h"
#include "meter_run.h"
#include "network/network.h"
#include "support/csv.h"
#include "support/fs.h"

namespace tessaro::tools {
namespace autosizing_thermal_NN { void run(const std::vector<std::string>& args); }
namespace model_meter_pt { void run(const std::vector<std::string>& args); }
namespace printmodel_pt { void run(const std::vector<std::string>& args); }
namespace export_onnx { void run(const std::vector<std::string>& args); }
}  // namespace tessaro::tools

namespace {

namespace fs = std::filesystem;
namespace tt = tessaro::tools;
using meter_test::run_tool;
using tessaro::network::Layer;
using tessaro::network::Network;

// The trailing slash lets the tests append a bare file name to it.
const std::string kData = std::string(TESSARO_SOURCE_DIR) + "/tests/data/";

// Gives a file's whole content as one string, for comparing files and for parsing an exported
// graph.
std::string read(const std::string& path) { return tessaro::support::csv::read_file(path); }

// Builds a network from its layer widths: each neighbouring pair becomes one linear layer, with a
// ReLU between two of them. Widths {2, 10, 5} give Linear(2, 10), ReLU, Linear(10, 5), stored as
// layers 0, 1 and 2. Weights and biases are constants, so the same widths give the same network.
Network widths_network(std::vector<int64_t> widths) {
  Network net;
  // Adding one to i, rather than taking one from the unsigned size, keeps an empty list from
  // wrapping round: no widths or a single one give a network without layers.
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    // The ReLU goes in front of every linear layer but the first, so the network starts and ends
    // with a linear layer.
    if (i) net.layers.push_back(Layer::relu());
    // A weight has one row per output and one column per input, so the later width comes first.
    net.layers.push_back(Layer::linear(Eigen::MatrixXd::Constant(widths[i + 1], widths[i], 0.5),
                                       Eigen::VectorXd::Constant(widths[i + 1], -0.25),
                                       tessaro::network::DType::Float64));
  }
  return net;
}

// A scratch folder for one test. network() saves a network there and returns its path, ready to be
// a tool argument; two networks in one folder need different names, or the second replaces the
// first.
struct Folder {
  tessaro::support::fs::ScratchDir dir{"nntools"};
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  std::string network(const Network& net, const std::string& name = "model.pt") const {
    tessaro::network::save(net, at(name));
    return at(name);
  }
};

// The expected figures follow from the widths. The layers of {2, 10, 5} have 2*10+10 = 30 and
// 10*5+5 = 55 parameters, 85 in all; the second layer counts for only 30 bits, so the capacity is
// 60 bits and the efficiency 60/85 = 0.7058823529411765.
TEST(ModelMeter, CapacityAndEfficiency) {
  Folder f;
  const std::string pt = f.network(widths_network({2, 10, 5}));
  auto o = run_tool(&tt::model_meter_pt::run, {pt});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Architecture capacity (MEC):     60 bits\n"
            "Architecture efficiency:   0.7058823529411765 bits/parameter\n");
  // The details per layer are in the log only; standard output holds just the two result lines.
  EXPECT_NE(o.log.find("Layer capacities (MEC):    [30, 30]"), std::string::npos);
  EXPECT_NE(o.log.find("Layer Shapes:['(2, 10)', '(10, 5)']"), std::string::npos);
  EXPECT_NE(o.log.find("Number Parameters:   85 params"), std::string::npos);
  o = run_tool(&tt::model_meter_pt::run, {pt, "-json"});
  EXPECT_EQ(o.out, "{\"model_capacity\":60.0, \"architecture_efficiency\":0.7058823529411765}\n");

  // Here nothing is capped: 4*3+3 = 15 and 3*1+1 = 4 parameters give 19 bits for 19 parameters, an
  // efficiency of exactly 1.
  const std::string small = f.network(widths_network({4, 3, 1}), "small.pt");
  EXPECT_EQ(run_tool(&tt::model_meter_pt::run, {small, "-json"}).out,
            "{\"model_capacity\":19.0, \"architecture_efficiency\":1.0}\n");
}

TEST(ModelMeter, FailuresEndWithMinusOne) {
  Folder f;
  Network frozen = widths_network({4, 1});
  // Both tensors are frozen, which leaves the network without a trainable parameter.
  frozen.layers[0].weight.requires_grad = frozen.layers[0].bias.requires_grad = false;
  const std::string pt = f.network(frozen);
  auto o = run_tool(&tt::model_meter_pt::run, {pt});
  EXPECT_EQ(o.status, -1);
  // The capacity, 4 weights and 1 bias, is printed before the tool fails, so this line stays on
  // standard output although the status is -1.
  EXPECT_EQ(o.out, "Architecture capacity (MEC):     5 bits\n");
  // The JSON form puts both figures in one line, so a failure on the second leaves nothing printed
  // at all.
  EXPECT_EQ(run_tool(&tt::model_meter_pt::run, {pt, "-json"}).out, "");
  o = run_tool(&tt::model_meter_pt::run, {f.at("missing.pt")});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.log.find("Processing ended due to: "), std::string::npos);
  // A surplus argument is a mistake in the command line and ends with 2, unlike the -1 of a
  // failure while processing.
  EXPECT_EQ(run_tool(&tt::model_meter_pt::run, {pt, "extra"}).status, 2);
}

// The ReLU takes an index of its own in the listing, so the second linear layer is number 2.
TEST(PrintModel, LayersInOrder) {
  Folder f;
  auto o = run_tool(&tt::printmodel_pt::run, {f.network(widths_network({4, 6, 3}))});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Sequential(\n  (0): Linear(in_features=4, out_features=6, bias=True)\n  (1): ReLU()\n"
            "  (2): Linear(in_features=6, out_features=3, bias=True)\n)\n");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool opens the file.
  std::ofstream(f.at("text.pt")) << "not a network\n";
  o = run_tool(&tt::printmodel_pt::run, {f.at("text.pt")});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.out, "");
  // A file that is no network counts as an ordinary failure: the log must not hold the word
  // EXCEPTION.
  EXPECT_EQ(o.log.find("EXCEPTION"), std::string::npos);
}

TEST(Export, WritesTheGraphOrNothing) {
  Folder f;
  const std::string pt = f.network(widths_network({3, 5, 2}));
  auto o = run_tool(&tt::export_onnx::run, {pt, f.at("a.onnx")});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  onnx::ModelProto model;
  // Parsing the file back shows that it is a complete ONNX message; the test stops here if it is
  // not, since the next check reads the graph.
  ASSERT_TRUE(model.ParseFromString(read(f.at("a.onnx"))));
  EXPECT_EQ(model.graph().output(0).name(), "f(x)");
  // Without --verbose the export prints nothing, as checked above; with it the graph is also
  // printed as text. Gemm is the ONNX operator that applies a weight and a bias in one step.
  o = run_tool(&tt::export_onnx::run, {pt, f.at("b.onnx"), "--verbose"});
  EXPECT_NE(o.out.find("Gemm"), std::string::npos);
  EXPECT_NE(o.out.find("return (%f(x))"), std::string::npos);
  // The folder does not exist, so the failure comes from the output side while the network itself
  // is good.
  o = run_tool(&tt::export_onnx::run, {pt, f.at("no/such/folder/a.onnx")});
  EXPECT_EQ(o.status, -1);
  o = run_tool(&tt::export_onnx::run, {f.at("missing.pt"), f.at("c.onnx")});
  EXPECT_EQ(o.status, -1);
  // An input that cannot be read must not leave an empty or partial output file behind.
  EXPECT_FALSE(fs::exists(f.at("c.onnx")));
}

// Crafted network files end each tool on its failure path with one line,
// never a crash, and the export writes nothing.
TEST(NetworkTools, CraftedFilesEndWithMinusOne) {
  Folder f;
  // In CBOR the byte 0x81 opens an array of one item, so this is 100000 arrays inside each other
  // around a final 0. A reader that recursed once per level without a limit could run out of
  // stack.
  std::ofstream(f.at("nested.pt"), std::ios::binary) << "tessaro network\n" << std::string(100000, '\x81') << '\0';
  // A 2^62 x 4 weight whose element count wraps to zero, stored with no values.
  const int64_t huge = int64_t{1} << 62;
  // Starting from a valid document keeps all other fields right, so that the tools fail on the
  // sizes set below.
  auto doc = tessaro::network::to_document(widths_network({4, 1}));
  // This is a reference, so the edits below change doc itself, which is encoded afterwards.
  auto& layer = doc["layers"][0];
  // The row count is changed in all three places that carry it, so the sizes still agree with each
  // other.
  layer["out_features"] = huge;
  layer["weight"]["shape"] = {huge, 4};
  layer["bias"]["shape"] = {huge};
  // No bytes at all is just what a wrapped count asks for: 2^62 * 4 = 2^64, which is 0 in 64 bits.
  // A check on the product alone would accept this weight.
  layer["weight"]["data"] = layer["bias"]["data"] = nlohmann::ordered_json::binary({});
  const auto body = nlohmann::ordered_json::to_cbor(doc);
  std::ofstream(f.at("wide.pt"), std::ios::binary) << "tessaro network\n" << std::string(body.begin(), body.end());

  // Each file goes through each tool, the meter in both output forms, and all of them must fail in
  // the same way.
  for (const char* pt : {"nested.pt", "wide.pt"}) {
    for (const auto& [tool, args] :
         std::vector<std::pair<void (*)(const std::vector<std::string>&), std::vector<std::string>>>{
             {&tt::printmodel_pt::run, {f.at(pt)}},
             {&tt::model_meter_pt::run, {f.at(pt)}},
             {&tt::model_meter_pt::run, {f.at(pt), "-json"}},
             {&tt::export_onnx::run, {f.at(pt), f.at("a.onnx")}}}) {
      const auto o = run_tool(tool, args);
      EXPECT_EQ(o.status, -1) << pt << " " << args.back();
      EXPECT_EQ(o.out, "");
      const auto at = o.log.find("Processing ended due to: " + f.at(pt) + ": not a network file: ");
      ASSERT_NE(at, std::string::npos) << o.log;
      // The search restarts one character after the first hit, so it finds only a second message;
      // none may follow.
      EXPECT_EQ(o.log.find("Processing ended due to", at + 1), std::string::npos);
    }
  }
  // All export runs above share this output name, so one check after the loops covers both files.
  EXPECT_FALSE(fs::exists(f.at("a.onnx")));
}

// A network file that is no regular file fails at once instead of waiting
// on a FIFO or reading a device without end, and a crafted layer kind of
// megabytes is quoted cut short: each tool ends with one short line.
TEST(NetworkTools, SpecialFilesAndLongNamesEndInOneShortLine) {
  Folder f;
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
  ASSERT_EQ(::mkfifo(f.at("fifo.pt").c_str(), 0600), 0);
  fs::create_directory(f.at("folder.pt"));
  auto doc = tessaro::network::to_document(widths_network({4, 1}));
  // 1 << 20 is 1048576 characters, far more than the 300 allowed for the message below.
  doc["layers"][0]["kind"] = std::string(1 << 20, 'k');
  const auto body = nlohmann::ordered_json::to_cbor(doc);
  std::ofstream(f.at("kind.pt"), std::ios::binary) << "tessaro network\n" << std::string(body.begin(), body.end());
  // Each path is paired with the words its message must contain. The last text stops inside the
  // quoted name, so it does not fix where the name is cut.
  const std::pair<std::string, std::string> cases[] = {
      {f.at("fifo.pt"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {f.at("folder.pt"), "not a regular file"},
      {f.at("kind.pt"), "is of unknown kind 'kkkkkkkk"},
  };
  for (const auto& [pt, says] : cases) {
    for (const auto& [tool, args] :
         std::vector<std::pair<void (*)(const std::vector<std::string>&), std::vector<std::string>>>{
             {&tt::printmodel_pt::run, {pt}},
             {&tt::model_meter_pt::run, {pt}},
             {&tt::export_onnx::run, {pt, f.at("a.onnx")}}}) {
      // A tool that waits or reads without end is left behind and fails the
      // test, rather than holding it.
      const auto ran = tessaro::bounded::within(60, [tool = tool, args = args] { return run_tool(tool, args); });
      // An empty result means that the time limit passed while the tool was still running.
      if (!ran) {
        // Opening the write end releases a reader that is blocked on the FIFO, and closing it
        // gives that reader an end of file. With O_NONBLOCK the open fails at once when nobody is
        // reading, so the clean-up cannot block either.
        const int writer = ::open(f.at("fifo.pt").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << pt << " was waited on or read without end";
        // There is no outcome to look at, so the checks below are skipped and the next tool gets
        // its turn.
        continue;
      }
      const auto& o = *ran;
      EXPECT_EQ(o.status, -1) << pt;
      const auto at = o.log.find("Processing ended due to: ");
      ASSERT_NE(at, std::string::npos) << o.log.substr(0, 500);
      // Takes the text from the message up to its line break. If there is no break, the length is
      // still large enough to reach the end of the log.
      const std::string line = o.log.substr(at, o.log.find('\n', at) - at);
      // The printed excerpt is limited too, or a failure here could put a megabyte into the test
      // output.
      EXPECT_NE(line.find(says), std::string::npos) << line.substr(0, 500);
      EXPECT_LT(line.size(), 300u) << pt;
    }
  }
  EXPECT_FALSE(fs::exists(f.at("a.onnx")));
}

// Priming leaves its weights in the model state only: once its tables are
// there, they are what the graph holds, as in the predictor.
TEST(Export, PrimedTablesAreTheExportedNetwork) {
  Folder f;
  const std::string pt = f.network(widths_network({3, 5, 2}));
  // The model state lies beside model.pt under the same stem, and the export is given only the
  // path of the network.
  tessaro::core::vlmstate::VLMModel vlm(f.at("model.vlm"));
  // Two rows of three values: the primed layer maps the network's 3 inputs straight to its 2
  // outputs.
  vlm.w_h = tessaro::core::vlmstate::Value::parse("[[1.0, 2.0, 3.0], [-1.0, 0.5, 0.25]]");
  vlm.b_h = tessaro::core::vlmstate::Value::parse("[0.125, -0.5]");
  vlm.save();
  ASSERT_EQ(run_tool(&tt::export_onnx::run, {pt, f.at("a.onnx")}).status, 0);
  onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromString(read(f.at("a.onnx"))));
  // One node shows that the stored network, two linear layers with a ReLU between them, is not
  // what was exported.
  ASSERT_EQ(model.graph().node_size(), 1);
  const auto& w = model.graph().initializer(0);
  ASSERT_EQ(w.double_data_size(), 6);
  // Index 5 is the last of the 2*3 weights; the bias follows as the second initializer.
  EXPECT_EQ(w.double_data(5), 0.25);
  EXPECT_EQ(model.graph().initializer(1).double_data(0), 0.125);
}

// Copies a clean table's rows into a training and a validation part.
void split(const std::string& clean, const Folder& f, int every) {
  std::ifstream in(clean);
  std::ofstream train(f.at("train.csv")), val(f.at("val.csv"));
  std::string line;
  // The row number alone decides, so the parts are the same in every run. With every = 3, rows 0,
  // 3, 6 and so on go to val.csv and two thirds of the table to train.csv.
  for (int i = 0; std::getline(in, line); ++i) (i % every == 0 ? val : train) << line << '\n';
}

TEST(Builder, GrowsAMultiClassNetworkAndKeepsCopies) {
  std::string first;
  // The command runs twice on equal tables in separate folders, so the second run cannot pick up
  // anything the first one wrote.
  for (int run = 0; run < 2; ++run) {
    Folder f;
    split(kData + "iris_clean.csv", f, 3);
    // Read before the run, because the command overwrites its input tables.
    const std::string train_before = read(f.at("train.csv"));
    auto o = run_tool(&tt::autosizing_thermal_NN::run, {f.at("model.pt"), f.at("train.csv"), f.at("val.csv")});
    ASSERT_EQ(o.status, 0) << o.log;
    EXPECT_EQ(o.out, "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n");
    const Network net = tessaro::network::load(f.at("model.pt"));
    EXPECT_EQ(net.in_features(), 4);
    // Three classes take one output each; the two-class test below expects a single output.
    EXPECT_EQ(net.out_features(), 3);
    // The copies hold the tables as loaded, in real-number text.
    const auto copy = tessaro::support::csv::read_numeric(f.at("train_unchanged.csv"));
    EXPECT_EQ(copy.rows, 100u);
    EXPECT_NE(read(f.at("train_unchanged.csv")).find(",0.0\n"), std::string::npos);
    // The source had its labels as whole numbers, so the ",0.0" found in the copy comes from the
    // command's own writing.
    EXPECT_NE(train_before.find(",0\n"), std::string::npos);
    tessaro::core::vlmstate::VLMModel vlm(f.at("model.vlm"));
    vlm.load();
    EXPECT_EQ(vlm.n_classes, 3);
    EXPECT_NE(o.log.find("Training Accuracy:   "), std::string::npos);
    // The seconds are left out because they vary; the text still requires that the pretraining
    // took less than a minute.
    EXPECT_NE(o.log.find("ONeuron PreTraining completed in 0d 0h 0m "), std::string::npos);
    // The same inputs give the same file, byte for byte.
    if (run == 0) first = read(f.at("model.pt"));
    else EXPECT_EQ(read(f.at("model.pt")), first);
  }
}

TEST(Builder, TwoClassNetworkWithBalancing) {
  Folder f;
  split(kData + "diabetes_clean.csv", f, 4);
  // Counted before the run for the same reason: train.csv is rewritten.
  const auto rows = tessaro::support::csv::read_numeric(f.at("train.csv")).rows;
  auto o = run_tool(&tt::autosizing_thermal_NN::run,
                    {f.at("model.pt"), f.at("train.csv"), f.at("val.csv"), "-balance", "-num_seeds", "5"});
  ASSERT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(tessaro::network::load(f.at("model.pt")).out_features(), 1);
  // The written training table keeps every row; only growth is balanced.
  EXPECT_EQ(tessaro::support::csv::read_numeric(f.at("train.csv")).rows, rows);
}

TEST(Builder, BadInputsEndTheCommand) {
  Folder f;
  split(kData + "iris_clean.csv", f, 3);
  const std::string train = read(f.at("train.csv"));
  // Only the validation table is missing. The checks below show that this is noticed before the
  // copy is made or the training table is touched.
  auto o = run_tool(&tt::autosizing_thermal_NN::run, {f.at("model.pt"), f.at("train.csv"), f.at("nope.csv")});
  EXPECT_EQ(o.status, -1);
  EXPECT_NE(o.log.find("Processing ended due to: "), std::string::npos);
  EXPECT_FALSE(fs::exists(f.at("train_unchanged.csv")));
  EXPECT_EQ(read(f.at("train.csv")), train);
  o = run_tool(&tt::autosizing_thermal_NN::run, {f.at("model.pt"), f.at("train.csv"), f.at("val.csv"), "-bogus"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.log.find("Processing ended due to: "), std::string::npos);
  // The warning comes first even when the command line is then rejected.
  EXPECT_EQ(o.out, "WARNING: USE THIS PROGRAM AT YOUR OWN RISK. IT OVERWRITES THE INPUT FILES.\n");
}

}  // namespace
