// The model-facts tool prints a model state's facts as one literal that
// the driver can read back, or a one-word error record; the conversion
// command takes its failure path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/vlmstate.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyliteral.h"

namespace tessaro::tools {
namespace get_model_info { void run(const std::vector<std::string>& args); }
namespace toPythonPredictor { void run(const std::vector<std::string>& args); }
}  // namespace tessaro::tools

namespace {

using tessaro::core::vlmstate::VLMModel;
using tessaro::core::vlmstate::Value;

// The status stays 0 when the tool returns normally, because only a ToolExit sets another value.
struct Outcome {
  int status = 0;
  std::string out;
};

// Runs a tool in this process with std::cout pointed at a string. A ToolExit is turned into the
// status, so a test can check a failing exit without ending the test program, and the old buffer
// is put back before the text is handed over.
template <typename F>
Outcome capture(F run) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  Outcome o;
  try {
    run();
  } catch (const tessaro::support::ToolExit& e) {
    o.status = e.status;
  }
  std::cout.rdbuf(old);
  o.out = out.str();
  return o;
}

Outcome model_info(const std::string& path) {
  return capture([&] { tessaro::tools::get_model_info::run({path}); });
}

TEST(GetModelInfo, FreshModelState) {
  tessaro::support::fs::ScratchDir dir("gmi");
  const std::string path = dir.path() + "/model.vlm";
  // Saves a state with nothing set, so the expected text shows the defaults: '' for most unset
  // facts, [] for the lists and False for pcatrue. The comparison also fixes the order of the
  // keys.
  VLMModel(path).save();
  Outcome o = model_info(path);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "{'model_cap': '', 'energy_thresholds': '', 'leaf_labels': '', 'default_label': '', "
            "'list_of_cols_to_normalize': [], 'pcatrue': False, 'whiten': '', 'start_label': '', "
            "'n_boosters': '', 'w_h': [], 'b_h': [], 'w_o': [], 'b_o': [], 'pca_mean': [], "
            "'pca_components': [], 'explained_variance': [], 'column_mappings': '', 'n_output_logits': '', "
            "'split_vals_dict': '', 'split_feats_dict': '', 'yes_children_dict': '', 'logits_dict': ''}\n");
}

TEST(GetModelInfo, BuiltModelsReadBack) {
  tessaro::support::fs::ScratchDir dir("gmi");
  const std::string path = dir.path() + "/model.vlm";
  VLMModel vlm(path);
  vlm.energy_thresholds = Value::array({6.0, 13.5});
  vlm.leaf_labels = Value::array({0.0, 2.0});
  vlm.default_label = 1;
  // Printed under another name: MEC comes out as model_cap, which the last check of this test
  // reads back as 2.
  vlm.MEC = 2;
  // The array(...) calls are not plain literals, so this fact must stay a quoted string for the
  // output to be read back as one literal.
  vlm.logits_dict = "{0: array([0.0, 0.25, -0.125]), 1: array([0.06])}";
  vlm.w_h = Value::parse("[[1.0, 1e-05]]");
  // The mapping's keys go in as strings, as JSON requires, and must come out as numbers: "5.0"
  // becomes 5.0 without quotes.
  vlm.NormalizedColumns(Value::array({1}), Value::parse(R"([{"5.0": 0, "7.0": 1}])"));
  vlm.save();
  Outcome o = model_info(path);
  ASSERT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("'energy_thresholds': [6.0, 13.5], 'leaf_labels': [0.0, 2.0], 'default_label': 1,"),
            std::string::npos);
  EXPECT_NE(o.out.find("'w_h': [[1.0, 1e-05]]"), std::string::npos);
  EXPECT_NE(o.out.find("'column_mappings': [{5.0: 0, 7.0: 1}]"), std::string::npos);
  // The driver reads it back as one literal with every key present.
  auto parsed = tessaro::support::pyliteral::parse(o.out);
  auto facts = tessaro::support::pyliteral::to_json(parsed);
  // The fresh state prints the same 22 keys, so setting some facts neither adds nor removes any.
  EXPECT_EQ(facts.size(), 22u);
  EXPECT_EQ(facts["logits_dict"], "{0: array([0.0, 0.25, -0.125]), 1: array([0.06])}");
  EXPECT_EQ(facts["model_cap"], 2);
}

TEST(GetModelInfo, FailuresWriteTheErrorRecord) {
  tessaro::support::fs::ScratchDir dir("gmi");
  // Failures are reported on standard output as a one-line record, together with status -1, so a
  // caller that reads only the output still learns the kind of error.
  Outcome missing = model_info(dir.path() + "/none.vlm");
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.out, "{\"critical_error\": \"FileNotFoundError\"}\n");
  // A name longer than any file's is a failure like the others, not an
  // error half-way through the record.
  Outcome too_long = model_info(dir.path() + "/" + std::string(300, 'n') + ".vlm");
  // With its suffix the name has 304 characters, more than the 255 that common file systems allow,
  // so the system reports a different error from "not found".
  EXPECT_EQ(too_long.status, -1);
  EXPECT_EQ(too_long.out, "{\"critical_error\": \"OSError\"}\n");

  const std::string junk = dir.path() + "/junk.vlm";
  std::ofstream(junk) << "not a model state";
  Outcome foreign = model_info(junk);
  EXPECT_EQ(foreign.status, -1);
  // The kind of error is left open here. What counts is that unreadable content still gives a
  // complete record on a single line.
  EXPECT_EQ(foreign.out.rfind("{\"critical_error\": \"", 0), 0u);
  EXPECT_EQ(foreign.out.find('\n'), foreign.out.size() - 1);

  // A call without arguments ends with status 2 and prints nothing, not even an error record.
  Outcome usage = capture([] { tessaro::tools::get_model_info::run({}); });
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

TEST(ToPythonPredictor, FailsWithoutWritingAnything) {
  tessaro::support::fs::ScratchDir dir("gmi");
  const std::string path = dir.path() + "/model.vlm";
  VLMModel(path).save();
  // A good state, the same state with an option, and a missing file must all end alike: status -1
  // and no output.
  for (const auto& args : {std::vector<std::string>{path}, std::vector<std::string>{path, "-turbo"},
                           std::vector<std::string>{dir.path() + "/none.vlm"}}) {
    Outcome o = capture([&] { tessaro::tools::toPythonPredictor::run(args); });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(capture([] { tessaro::tools::toPythonPredictor::run({}); }).status, 2);
}

}  // namespace
