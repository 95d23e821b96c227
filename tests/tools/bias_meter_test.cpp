#include "tools/bias_meter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/logging.h"
#include "core/vlmstate.h"
#include "support/exits.h"
#include "support/fs.h"
#include "meter_run.h"

namespace bm = tessaro::tools::bias_meter;
namespace fs = std::filesystem;
using tessaro::core::vlmstate::VLMModel;

namespace {

const std::string kData = std::string(TESSARO_SOURCE_DIR) + "/tests/data/bias_meter/";
const char* kStubName = "stub090503000042.py";

using meter_test::Outcome;

class BiasMeter : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"bias_meter_test"};
  std::string at(const std::string& n) const { return dir.path() + "/" + n; }
  void put(const std::string& n, const std::string& text) const {
    std::ofstream(at(n), std::ios::binary) << text;
  }
  void copy(const std::string& fixture, const std::string& n) const {
    fs::copy_file(kData + fixture, at(n), fs::copy_options::overwrite_existing);
  }
  void SetUp() override {
    // The first attribute spans [0, 9.5], the second is constant.
    put("train.csv", "0,5,0\n9.5,5,1\n4,5,1\n");
    copy("classifier.py", kStubName);
    state(3);
  }
  void state(int modeltype) {
    VLMModel vlm(at("model.vlm"));
    vlm.modeltype = modeltype;
    vlm.save();
  }
  Outcome meter(std::vector<std::string> extra = {}, const std::string& predictor = "a.py") {
    std::vector<std::string> args{at(predictor), at("model.pt"), at("train.csv")};
    args.insert(args.end(), extra.begin(), extra.end());
    return meter_test::run_tool(&bm::run, args);
  }
};

// numpy.random.seed(0) and one uniform column per attribute give 6789 rows
// at or above 3 in the first column and 3211 below.
TEST_F(BiasMeter, ThresholdAndForestModelsClassifyThroughTheStub) {
  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    state(kind);
    auto json = meter({"-json"});
    ASSERT_EQ(json.status, 0) << json.log;
    EXPECT_EQ(json.out, "{\"model_bias\":35.78, \"towards_class\":1, \"away_from_class\":0}\n");
    auto text = meter();
    EXPECT_EQ(text.out, "Model bias:                         35.78% higher chance to pick class 1 over class 0\n");
    EXPECT_FALSE(fs::exists(at("model.py")));
    EXPECT_TRUE(fs::exists(at(kStubName)));
  }
}

TEST_F(BiasMeter, PicksTheStubByItsExactName) {
  copy("failing.py", "stubborn.py");
  copy("failing.py", "stub1234.py");
  EXPECT_EQ(meter({"-json"}).status, 0);
  // The predictor named on the command line wins when it is a stub itself.
  copy("failing.py", "stub000000000001.py");
  EXPECT_EQ(meter({"-json"}, kStubName).status, 0);
  // Two stubs and no way to tell which one was validated: refuse.
  auto two = meter({"-json"});
  EXPECT_EQ(two.status, -1);
  EXPECT_NE(two.log.find("more than one predictor stub"), std::string::npos) << two.log;
  fs::remove(at("stub000000000001.py"));
  fs::remove(at(kStubName));
  auto none = meter({"-json"});
  EXPECT_EQ(none.status, -1);
  EXPECT_NE(none.log.find("no predictor stub"), std::string::npos) << none.log;
}

TEST_F(BiasMeter, BarePathsResolveInTheCurrentFolder) {
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  auto o = meter_test::run_tool(&bm::run, {"a.py", "model.pt", "train.csv", "-json"});
  fs::current_path(old);
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, "{\"model_bias\":35.78, \"towards_class\":1, \"away_from_class\":0}\n");
  EXPECT_FALSE(fs::exists(at("model.py")));
}

TEST_F(BiasMeter, FailuresPrintNothingAndLeaveNoCopiedModule) {
  copy("failing.py", kStubName);
  auto failed = meter({"-json"});
  EXPECT_EQ(failed.status, -1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.log.find("Processing ended due to: "), std::string::npos);
  EXPECT_FALSE(fs::exists(at("model.py")));

  state(1);  // a network state with neither tables nor a network file
  EXPECT_EQ(meter().status, -1);
  EXPECT_FALSE(fs::exists(at("model.py")));

  state(0);  // no known model kind: nothing to measure, nothing printed
  auto other = meter({"-json"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "");

  fs::remove(at("model.vlm"));
  auto no_state = meter();
  EXPECT_EQ(no_state.status, -1);
  EXPECT_NE(no_state.log.find("Processing ended due to: Could not find VLMState."), std::string::npos);

  state(3);
  put("train.csv", "1,2,0\n");  // a single row has no ranges to draw from
  EXPECT_EQ(meter().status, -1);
  EXPECT_EQ(meter({"-bogus"}).status, 2);
}

// The network a predictor carries is measured: the state's primed tables,
// else the grown network file. Each network here picks class 1 exactly
// where the first attribute is 3 or more (6789 of the rows, as above).
TEST_F(BiasMeter, NetworksAreEvaluatedDirectly) {
  const std::string expected = "{\"model_bias\":35.78, \"towards_class\":1, \"away_from_class\":0}\n";
  using tessaro::network::Layer;
  tessaro::network::Network grown;
  Eigen::MatrixXd w(1, 2);
  w << 1.0, 0.0;
  grown.layers.push_back(Layer::linear(w, Eigen::VectorXd::Constant(1, -3.0), tessaro::network::DType::Float32));
  tessaro::network::save(grown, at("model.pt"));
  state(1);
  auto unprimed = meter({"-json"});
  ASSERT_EQ(unprimed.status, 0) << unprimed.log;
  EXPECT_EQ(unprimed.out, expected);

  // Primed tables with a hidden layer and two outputs (-h, h): a tie where
  // h is 0 goes to class 0. The network file no longer matters.
  fs::remove(at("model.pt"));
  VLMModel vlm(at("model.vlm"));
  vlm.load();
  vlm.w_h = tessaro::core::vlmstate::Value::parse("[[1.0, 0.0]]");
  vlm.b_h = tessaro::core::vlmstate::Value::parse("[-3.0]");
  vlm.w_o = tessaro::core::vlmstate::Value::parse("[[-1.0], [1.0]]");
  vlm.b_o = tessaro::core::vlmstate::Value::parse("[0.0, 0.0]");
  vlm.save();
  auto primed = meter();
  ASSERT_EQ(primed.status, 0) << primed.log;
  EXPECT_EQ(primed.out, "Model bias:                         35.78% higher chance to pick class 1 over class 0\n");
  EXPECT_FALSE(fs::exists(at("model.py")));

  // A network for another number of attributes cannot be shown these rows.
  vlm.w_h = tessaro::core::vlmstate::Value::parse("[[1.0, 0.0, 2.0]]");
  vlm.save();
  auto wrong = meter({"-json"});
  EXPECT_EQ(wrong.status, -1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.log.find("the network takes 3 inputs but the data table has 2 attribute columns"), std::string::npos)
      << wrong.log;
}

TEST(BiasMeasure, CountsAndLines) {
  struct Case {
    std::vector<long long> counts;
    const char* json;
    const char* text_value;
  } cases[] = {
      {{3000, 7000}, "{\"model_bias\":40.0, \"towards_class\":1, \"away_from_class\":0}", "40.00"},
      {{5000, 5000}, "{\"model_bias\":0.0, \"towards_class\":0, \"away_from_class\":0}", "0.00"},
      {{0, 10000}, "{\"model_bias\":100.0, \"towards_class\":1, \"away_from_class\":0}", "100.00"},
      {{6234, 1234, 2532}, "{\"model_bias\":50.0, \"towards_class\":0, \"away_from_class\":1}", "50.00"},
      {{10000}, "{\"model_bias\":0.0, \"towards_class\":0, \"away_from_class\":0}", "0.00"},
      {{9993, 7, 0, 0}, "{\"model_bias\":99.93, \"towards_class\":0, \"away_from_class\":2}", "99.93"},
  };
  for (const auto& c : cases) {
    const auto b = bm::measure(c.counts);
    EXPECT_EQ(bm::json_line(b), c.json);
    EXPECT_EQ(bm::text_line(b).substr(36, bm::text_line(b).find('%') - 36), c.text_value);
  }
  // Predictions of no counted class go nowhere.
  EXPECT_EQ(bm::count_predictions({0, 1, 1, 2, 1.5, -1}, 2), (std::vector<long long>{1, 2}));
}

TEST(BiasMeasure, ClassCountAndRandomRows) {
  auto table = tessaro::support::csv::parse_numeric("1,0\n3,2\n2,2\n");
  EXPECT_EQ(bm::class_count(table), 2);  // classes 0 and 2, no 1
  const auto rows = bm::random_rows(table);
  ASSERT_EQ(rows.size(), bm::kRows);
  for (double v : rows) {
    EXPECT_GE(v, 1.0);
    EXPECT_LT(v, 3.0);
  }
}

}  // namespace
