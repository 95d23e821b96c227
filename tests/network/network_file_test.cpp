// The network file and the export of grown networks into it: forms,
// pruning, precision, round trips, refusals; and the ONNX graph, parsed
// back and evaluated node by node.
#include <gtest/gtest.h>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <map>

#include "core/logging.h"
#include "network/growth.h"
#include "network/init.h"
#include "network/network.h"
#include "network/onnx.h"
#include "onnx_eval.h"
#include "support/rng.h"

namespace tessaro::network {
namespace {

// The first value is the bias and the rest are the input weights, so the unit gets one input fewer
// than the list has values: {0.5, 1, 2} is a two-input unit with bias 0.5. The list must hold at
// least the bias.
Perceptron unit(std::initializer_list<double> w) {
  Perceptron p(static_cast<int64_t>(w.size()) - 1);
  p.weights = Eigen::Map<const Eigen::VectorXd>(w.begin(), static_cast<Eigen::Index>(w.size()));
  // A newly constructed unit is flagged as single precision. The weights were just replaced by
  // doubles, so the flag has to go too.
  p.single = false;
  return p;
}

// Builds one linear layer per neighbouring pair of widths with a ReLU between them and none at the
// end. {3, 5, 1} gives Linear 3 to 5, ReLU, Linear 5 to 1, so linear layers sit at even indices.
// The values come from the global generator; seed it first where a test needs repeatable networks.
Network random_network(std::vector<int64_t> widths, bool scalar_bias) {
  auto& rng = support::rng::global();
  Network net;
  for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
    if (i) net.layers.push_back(Layer::relu());
    Eigen::MatrixXd w(widths[i + 1], widths[i]);
    // Weights are drawn in Eigen's storage order and the layer's biases after them. Changing
    // either order gives a different network for the same seed.
    for (Eigen::Index k = 0; k < w.size(); ++k) w.data()[k] = rng.random_sample() * 2 - 1;
    Eigen::VectorXd b(widths[i + 1]);
    for (Eigen::Index k = 0; k < b.size(); ++k) b[k] = rng.random_sample() - 0.5;
    // The scalar bias is requested for the last linear layer alone; i + 2 equals the number of
    // widths just there. It stands for one shared value, so callers use it with an output width of
    // 1.
    net.layers.push_back(Layer::linear(w, b, DType::Float64, scalar_bias && i + 2 == widths.size()));
  }
  return net;
}

TEST(Export, TwoClassPrunesDeadNeuronsAndKeepsAScalarOutputBias) {
  AutoSizingNN net(2);
  // The middle unit is all zeros. Dropping it must also drop the output unit's weight for it,
  // which is why the output layer below holds 10 and 30 but not 20.
  net.input_layer_perceptrons = {unit({0.5, 1, 2}), unit({0, 0, 0}), unit({-0.5, 3, 4})};
  net.output_perceptron = unit({0.25, 10, 20, 30});
  const Network n = net.to_network();
  ASSERT_EQ(n.layers.size(), 3u);
  EXPECT_EQ(n.describe(),
            "Sequential(\n  (0): Linear(in_features=2, out_features=2, bias=True)\n  (1): ReLU()\n"
            "  (2): Linear(in_features=2, out_features=1, bias=True)\n)");
  // Tensor values are stored row by row, one row per surviving unit. Column order would give 1, 3,
  // 2, 4 here.
  EXPECT_EQ(n.layers[0].weight.values, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(n.layers[0].bias.values, (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(n.layers[2].weight.values, (std::vector<double>{10, 30}));
  // An empty shape marks a scalar, which still holds one value; a one-element vector would have
  // the shape {1}.
  EXPECT_TRUE(n.layers[2].bias.shape.empty());
  EXPECT_EQ(n.layers[2].bias.values, (std::vector<double>{0.25}));

  net.input_layer_perceptrons = {unit({0, 0, 0}), unit({0.5, 1, 2})};  // one of two dead
  EXPECT_EQ(net.to_network().linear_widths(), (std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {1, 1}}));
  // With both units dead nothing would feed the output layer, so the export throws instead of
  // writing a layer of width zero.
  net.input_layer_perceptrons = {unit({0, 0, 0}), unit({0, 0, 0})};
  EXPECT_THROW(net.to_network(), std::runtime_error);
  net.input_layer_perceptrons = {unit({0, 0, 0})};  // a single neuron is kept, dead or not
  EXPECT_EQ(net.to_network().linear_widths(), (std::vector<std::pair<int64_t, int64_t>>{{2, 1}}));
  net.input_layer_perceptrons.clear();
  EXPECT_THROW(net.to_network(), std::runtime_error);
}

TEST(Export, MultiClassAveragesClassRowsAndKeepsPrecision) {
  init::manual_seed(0);
  AutoSizingNNMulti net(3, 2);
  net.input_layer_perceptrons.emplace_back(3, 2);
  const Network one = net.to_network();
  ASSERT_EQ(one.layers.size(), 1u);
  // Column 0 of a multi-class unit's weights is the bias, so the attribute weights are the two
  // columns to its right, with one row per class.
  EXPECT_EQ(one.layers[0].weight_matrix(), Eigen::MatrixXd(net.input_layer_perceptrons[0].weights.rightCols(2)));
  EXPECT_EQ(one.layers[0].weight.dtype, DType::Float32);

  net.input_layer_perceptrons.emplace_back(3, 2);
  net.input_layer_perceptrons[1].zero_weights();
  // Filled row by row, bias first: (1, 3, 0), (2, 0, 0), (3, -3, 0). The column means are
  // (1+2+3)/3 = 2 for the bias, (3+0-3)/3 = 0 and 0. The averaged neuron therefore has zero
  // attribute weights although its class rows do not.
  net.input_layer_perceptrons[1].weights << 1, 3, 0, 2, 0, 0, 3, -3, 0;
  net.output_perceptron.emplace(3, 2);
  const Network n = net.to_network();
  EXPECT_EQ(n.linear_widths(), (std::vector<std::pair<int64_t, int64_t>>{{2, 2}, {2, 3}}));
  EXPECT_EQ(n.layers[0].weight.dtype, DType::Float64);  // one unit holds doubles
  EXPECT_EQ(n.layers[0].weight_matrix().row(1), Eigen::RowVector2d(0, 0));  // dead, kept
  EXPECT_EQ(n.layers[0].bias.values[1], 2.0);
  EXPECT_EQ(n.layers[2].weight.dtype, DType::Float32);
}

TEST(NetworkFile, RoundTripIsExact) {
  support::rng::global().seed_(3);
  Network net = random_network({3, 5, 1}, true);
  // The values were drawn as doubles. An exact round trip through Float32 is possible only once
  // they are representable in that type, hence the settling step after the type change.
  net.layers[0].weight.dtype = DType::Float32;
  net.layers[0].weight.settle();
  net.layers[2].bias.requires_grad = false;
  const std::string bytes = write(net);
  const Network back = read(bytes);
  // Comparing the rewritten bytes also covers stored fields that have no check of their own below.
  EXPECT_EQ(write(back), bytes);
  EXPECT_EQ(write(from_document(to_document(net))), bytes);
  EXPECT_EQ(back.layers[0].weight.dtype, DType::Float32);
  EXPECT_FALSE(back.layers[2].bias.requires_grad);
  EXPECT_TRUE(back.layers[2].bias.shape.empty());
  // Eigen's Random does not use the seeded generator. That does no harm, because the equality must
  // hold exactly for whatever input comes.
  Eigen::MatrixXd X = Eigen::MatrixXd::Random(4, 3);
  EXPECT_EQ(back.forward(X), net.forward(X));
}

TEST(NetworkFile, RefusesWhatIsNoNetwork) {
  support::rng::global().seed_(3);
  const std::string good = write(random_network({3, 4, 2}, false));
  // The three cases are text without the header line, a file cut five bytes short, and a header
  // with no body.
  for (const std::string& bad : {std::string("hello"), good.substr(0, good.size() - 5), std::string("tessaro network\n")}) {
    EXPECT_THROW(read(bad), std::runtime_error);
  }
  Network net = random_network({3, 4, 2}, false);
  // The three changes keep the layer consistent in itself: 5 inputs, 2 outputs, 10 values. What
  // remains wrong is that the layer before delivers 4 values, so it takes a comparison between
  // layers to notice.
  net.layers[2].in_features = 5;  // does not fit the layer before
  net.layers[2].weight.shape = {2, 5};
  net.layers[2].weight.values.resize(10);
  EXPECT_THROW(read(write(net)), std::runtime_error);
}

// A crafted file must be refused, never crash the reader or pass with
// shapes that claim more values than it holds.
TEST(NetworkFile, RefusesCraftedFiles) {
  using Json = nlohmann::ordered_json;
  // A file is the header line followed directly by the document as CBOR, so a document can be
  // altered as JSON and packed again without going through write.
  const auto file = [](const Json& doc) {
    const auto body = Json::to_cbor(doc);
    return "tessaro network\n" + std::string(body.begin(), body.end());
  };
  // One layer whose weight claims out x in values and holds none.
  const auto empty_layer = [&](int64_t out, int64_t in, Json bias_shape, std::size_t bias_bytes) {
    // Starting from a valid one-layer document leaves the overwritten fields as the sole reason
    // for a refusal.
    auto doc = to_document(random_network({1, 1}, true));
    auto& l = doc["layers"][0];
    l["in_features"] = in;
    l["out_features"] = out;
    l["weight"]["shape"] = {out, in};
    l["weight"]["data"] = Json::binary({});
    l["bias"]["shape"] = std::move(bias_shape);
    l["bias"]["data"] = Json::binary(std::vector<std::uint8_t>(bias_bytes));
    return file(doc);
  };
  // A document whose texts are of another type.
  const auto retyped = [&](const char* key, Json value) {
    // The key "format" belongs to the document itself, the other keys to its first layer.
    auto doc = to_document(random_network({2, 1}, true));
    (std::string(key) == "format" ? doc : doc["layers"][0])[key] = std::move(value);
    return file(doc);
  };
  std::string maps = "tessaro network\n";
  // Every round opens one more map inside the last, so 300 rounds go past the limit of 200 levels.
  for (int i = 0; i < 300; ++i) maps += "\xa1\x61k";
  // The sizes are chosen so that unchecked 64-bit products wrap to zero and would match the empty
  // data: 2^62 * 4 values is 2^64, and so is 2^61 values of 8 bytes.
  const int64_t huge = int64_t{1} << 62;
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"nested lists", "tessaro network\n" + std::string(100000, '\x81') + '\0', "nests deeper than 200 levels"},
      {"nested maps", maps + '\0', "nests deeper than 200 levels"},
      {"bytes wrap", empty_layer(1, int64_t{1} << 61, Json::array(), 8), "bytes for"},
      {"count wraps", empty_layer(huge, 4, {huge}, 0), "too large"},
      {"format not text", retyped("format", 7), "unknown format"},
      {"kind not text", retyped("kind", Json::array()), "unknown kind"},
  };
  // The message is compared as well as the type, so a file refused for another reason still fails
  // its case. The failures are non-fatal, which lets the remaining cases run.
  for (const auto& c : cases) {
    try {
      read(c.bytes);
      ADD_FAILURE() << c.name << ": read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// ---- ONNX --------------------------------------------------------------

using onnx_eval::evaluate;

TEST(Onnx, GraphComputesTheNetworksForwardPass) {
  support::rng::global().seed_(7);
  // The cases cover a network without a hidden layer, a scalar output bias that must spread over
  // the output, and several outputs with a bias for each.
  for (const auto& [widths, scalar] : {std::pair<std::vector<int64_t>, bool>{{4, 1}, false},
                                       {{6, 9, 1}, true},
                                       {{5, 7, 3}, false}}) {
    const Network net = random_network(widths, scalar);
    onnx::ModelProto model;
    ASSERT_TRUE(model.ParseFromString(onnx_graph::to_onnx(net)));
    EXPECT_NO_THROW(onnx::checker::check_model(model));
    const auto& out = model.graph().output(0);
    EXPECT_EQ(out.name(), "f(x)");
    EXPECT_EQ(out.type().tensor_type().shape().dim(1).dim_value(), widths.back());
    EXPECT_EQ(model.graph().input(0).type().tensor_type().shape().dim(1).dim_value(), widths.front());
    for (int trial = 0; trial < 20; ++trial) {
      Eigen::RowVectorXd x(widths.front());
      for (Eigen::Index j = 0; j < x.size(); ++j) x[j] = support::rng::global().random_sample() * 20 - 10;
      const Eigen::RowVectorXd own = net.forward(Eigen::MatrixXd(x)).row(0);
      // The two sides may add their products in a different order, so they are held to a small
      // tolerance instead of exact equality.
      EXPECT_LT((evaluate(model, x) - own).cwiseAbs().maxCoeff(), 1e-9);
    }
  }
}

}  // namespace
}  // namespace tessaro::network
