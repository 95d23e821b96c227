// Golden texts of the predictor section: each case in
// system_meter_cases.json is a run report, a verbosity and the exact text
// (escape sequences included) that the section must render.
#include <gtest/gtest.h>

#include <fstream>

#include "jinja/environment.h"
#include "jinja/errors.h"
#include "reporting/date_facility.h"
#include "reporting/reporting.h"

using tessaro::reporting::Json;
using tessaro::reporting::Reporting;
namespace jinja = tessaro::jinja;

namespace {

const std::string kTemplates = std::string(TESSARO_SOURCE_DIR) + "/templates";

// The template is fixed here, so a case needs only data and verbosity, and both reach the template
// without passing through the renderer's shared state.
std::string render(const Json& data, int verbosity) {
  jinja::Dict context;
  context.set("data", jinja::Value::from_json(data));
  context.set("datetime", tessaro::reporting::date_facility());
  context.set("verbosity_level", verbosity);
  return Reporting::env().get_template("system_meter.txt.jinja")->render(jinja::Value(std::move(context)));
}

class SystemMeterSection : public testing::Test {
 protected:
  void SetUp() override { Reporting::set_loader(std::make_shared<jinja::FileSystemLoader>(kTemplates)); }
};

TEST_F(SystemMeterSection, GoldenTexts) {
  std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/tests/reporting/system_meter_cases.json");
  ASSERT_TRUE(in) << "system_meter_cases.json missing";
  const Json cases = Json::parse(in)["cases"];
  // Guards against a case file that parses but holds nothing, which would otherwise pass without a
  // check.
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string got;
    // Caught per case, so the remaining cases still run after one fails to render.
    try {
      got = render(c["data"], c["verbosity"].get<int>());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "render failed: " << e.what();
      continue;
    }
    EXPECT_EQ(got, c["expect"].get<std::string>());
  }
}

TEST_F(SystemMeterSection, MatrixRowsNeedTheirLabels) {
  // The matrix has two rows but the data gives no class labels for them, so the first row that is
  // written has to fail.
  Json data = {{"session",
                {{"system_meter",
                  {{"instance_count", 10}, {"accuracy", Json::object()}, {"split_train", 1.0}, {"split_val", 1.0},
                   {"train_confusion_matrix", Json::parse("[[1, 2], [3, 4]]")}}}}}};
  try {
    render(data, 1);
    ADD_FAILURE() << "rendered rows without labels";
  } catch (const jinja::TemplateError& e) {
    // The number is a position in system_meter.txt.jinja: adding or removing lines above the
    // training matrix's row there means changing it here.
    EXPECT_EQ(e.line(), 22) << e.what();  // the training matrix's row line
  }
  // A matrix without rows reads no label.
  data["session"]["system_meter"]["train_confusion_matrix"] = Json::array();
  // With no rows the loop body never runs, so the same data without labels renders.
  EXPECT_NO_THROW(render(data, 1));
}

}  // namespace
