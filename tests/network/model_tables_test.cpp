// The network a predictor carries: built from the model state's weight
// tables once priming filled them, else read from the network file.
#include "network/model_tables.h"

#include <gtest/gtest.h>

#include "support/fs.h"

namespace tessaro::network {
namespace {

using core::vlmstate::Value;
using core::vlmstate::VLMModel;

// 2 inputs -> 3 hidden -> 2 outputs, and the one-stage 2 -> 1.
void hidden_tables(VLMModel& vlm) {
  vlm.w_h = Value::parse("[[1.0, -1.0], [0.5, 2.0], [-1.5, 0.25]]");
  vlm.b_h = Value::parse("[0.5, -1.0, 2.0]");
  vlm.w_o = Value::parse("[[1.0, 0.0, -2.0], [0.0, 1.0, 3.0]]");
  vlm.b_o = Value::parse("[0.25, -0.75]");
}

TEST(ModelTables, TablesGiveThePredictorsForwardPass) {
  VLMModel vlm("model.vlm");
  hidden_tables(vlm);
  const Network net = network_from_tables(vlm).value();
  EXPECT_EQ(net.describe(),
            "Sequential(\n  (0): Linear(in_features=2, out_features=3, bias=True)\n  (1): ReLU()\n"
            "  (2): Linear(in_features=3, out_features=2, bias=True)\n)");
  Eigen::MatrixXd x(2, 2);
  x << 1.0, 2.0, -3.0, 0.5;
  // relu(x·w_hᵀ + b_h)·w_oᵀ + b_o, worked by hand.
  Eigen::MatrixXd expected(2, 2);
  expected << 0.25 - 2 * 1, -0.75 + 3.5 + 3 * 1,  // hidden (-0.5 -> 0, 3.5, 1)
      0.25 + 0 - 2 * 6.625, -0.75 + 0 + 3 * 6.625;  // hidden (-3 -> 0, -1.5 -> 0, 6.625)
  EXPECT_LT((net.forward(x) - expected).cwiseAbs().maxCoeff(), 1e-12) << net.forward(x);

  // Without w_o the first table is the only layer.
  vlm.w_h = Value::parse("[[2.0, -1.0]]");
  vlm.b_h = Value::parse("[0.5]");
  vlm.w_o = vlm.b_o = Value::array();
  const Network single = network_from_tables(vlm).value();
  ASSERT_EQ(single.layers.size(), 1u);
  EXPECT_DOUBLE_EQ(single.forward(x)(1, 0), -6.0 - 0.5 + 0.5);

  vlm.w_h = Value::array();
  EXPECT_FALSE(network_from_tables(vlm).has_value());
}

TEST(ModelTables, TablesThatDoNotFitAreRefused) {
  const char* damage[][2] = {{"b_h", "[0.5, -1.0]"},
                             {"w_h", "[[1.0, -1.0], [0.5], [-1.5, 0.25]]"},
                             {"w_o", "[[1.0, 0.0], [0.0, 1.0]]"},
                             {"b_o", "[0.25, \"x\"]"},
                             {"w_h", "[1.0, 2.0]"}};
  for (const auto& [field, text] : damage) {
    VLMModel vlm("model.vlm");
    hidden_tables(vlm);
    Value& v = std::string(field) == "b_h" ? vlm.b_h
               : std::string(field) == "w_h" ? vlm.w_h
               : std::string(field) == "w_o" ? vlm.w_o
                                             : vlm.b_o;
    v = Value::parse(text);
    EXPECT_THROW(network_from_tables(vlm), std::runtime_error) << field << " " << text;
  }
}

TEST(ModelTables, NetworkFileUntilPrimingFillsTheTables) {
  support::fs::ScratchDir dir("model_tables");
  const std::string pt = dir.path() + "/model.pt";
  Network grown;
  grown.layers.push_back(Layer::linear(Eigen::MatrixXd::Constant(1, 2, 0.5), Eigen::VectorXd::Zero(1), DType::Float32));
  save(grown, pt);
  // No model state, and a state whose tables are empty: the file.
  EXPECT_EQ(predictor_network(pt).in_features(), 2);
  VLMModel vlm(dir.path() + "/model.vlm");
  vlm.save();
  EXPECT_EQ(predictor_network(pt).out_features(), 1);
  // Primed tables win, and a new growth empties them again.
  hidden_tables(vlm);
  vlm.save();
  EXPECT_EQ(predictor_network(pt).out_features(), 2);
  clear_tables(vlm);
  EXPECT_FALSE(network_from_tables(vlm).has_value());
  EXPECT_EQ(vlm.n_output_logits, "");
}

}  // namespace
}  // namespace tessaro::network
