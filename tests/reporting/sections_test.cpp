// Golden texts of the report section templates: each case in
// section_cases.json is a run-report fragment, a verbosity and the exact
// text (escape sequences included) that the template must render.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "jinja/environment.h"
#include "reporting/date_facility.h"
#include "reporting/reporting.h"

using tessaro::reporting::Json;
using tessaro::reporting::Reporting;
namespace jinja = tessaro::jinja;

namespace {

const std::string kTemplates = std::string(TESSARO_SOURCE_DIR) + "/templates";

// Data and verbosity come from the arguments alone, not from the renderer's shared state, so cases
// cannot influence each other.
std::string render(const std::string& file, const Json& data, int verbosity) {
  jinja::Dict context;
  context.set("data", jinja::Value::from_json(data));
  context.set("datetime", tessaro::reporting::date_facility());
  context.set("verbosity_level", verbosity);
  return Reporting::env().get_template(file)->render(jinja::Value(std::move(context)));
}

class Sections : public testing::Test {
 protected:
  void SetUp() override {
    // The golden texts contain formatted local times, which would differ by machine without a
    // fixed zone.
    setenv("TZ", "UTC", 1);
    tzset();
    Reporting::set_loader(std::make_shared<jinja::FileSystemLoader>(kTemplates));
  }
};

}  // namespace

TEST_F(Sections, GoldenTexts) {
  std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/tests/reporting/section_cases.json");
  ASSERT_TRUE(in) << "section_cases.json missing";
  Json cases = Json::parse(in)["cases"];
  // With an empty list the loop would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    std::string file = c["template"], name = c["name"];
    SCOPED_TRACE(file + ": " + name);
    std::string got;
    // A case that throws is recorded as a failure and the loop goes on, so one run shows every
    // broken case.
    try {
      got = render(file, c["data"], c["verbosity"].get<int>());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "render failed: " << e.what();
      continue;
    }
    EXPECT_EQ(got, c["expect"].get<std::string>());
  }
}

TEST_F(Sections, HeaderIsTheSameAloneAndInsideTheBasicReport) {
  Json run = {{"command", {"-f", "DT", "x.csv"}},
              {"session", {{"kiv_version", "2.0"}, {"start_time", 100.0}}}};
  // The header is rendered at verbosity 1 each time, so equality at 0, 1 and 3 also shows that the
  // basic report does not depend on verbosity for this data.
  for (int v : {0, 1, 3}) EXPECT_EQ(render("basic_report.txt.jinja", run, v),
                                    render("header.txt.jinja", run, 1));
}

TEST_F(Sections, MissingRecordsFailWithTheTemplateAndLine) {
  // Header without a session record; a bias record without the data-meter
  // record its labels need.
  const std::pair<const char*, Json> cases[] = {
      {"header.txt.jinja", Json::object()},
      {"bias_meter.txt.jinja",
       {{"session", {{"bias_meter", {{"model_bias", 1.0}, {"towards_class", 0}}}}}}},
  };
  for (const auto& [file, data] : cases) {
    try {
      render(file, data, 1);
      ADD_FAILURE() << file << " rendered without its data";
    } catch (const jinja::TemplateError& e) {
      // The error has to point at the section template and a real line in it, so that a bad report
      // can be traced.
      EXPECT_EQ(e.template_name(), file);
      EXPECT_GT(e.line(), 0);
    }
  }
}

TEST_F(Sections, MacroPercentFormats) {
  // percent multiplies by 100 and pads to 8 characters with two decimals: 0.9512 gives "95.12%",
  // six characters, and two spaces in front. Its optional arguments are strings, first the
  // decimals, then the width, so "1" and "6" give " 50.0%". percent100 takes a number that is
  // already a percentage. bold keeps its body as it is, newline included, and writes both escape
  // sequences even around nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ percent(0.9512) }}", "  95.12%"},
      {"{{ percent(12.3456) }}", "1234.56%"},
      {"{{ percent(0.123456, \"0\") }}", "     12%"},
      {"{{ percent(0.5, \"1\", \"6\") }}", " 50.0%"},
      {"{{ percent100(95.12) }}", "  95.12%"},
      {"{{ percent100(50) }}", "  50.00%"},
      {"{% call bold() %}{% endcall %}", "\x1b[01;1m\x1b[0m"},
      {"{% call bold() %}x\n{% endcall %}", "\x1b[01;1mx\n\x1b[0m"},
  };
  for (const auto& [body, want] : cases) {
    auto t = Reporting::env().from_string(
        std::string("{% from \"macros.jinja\" import percent, percent100, bold %}") + body);
    EXPECT_EQ(t->render(jinja::Value(jinja::Dict())), want) << body;
  }
}

TEST_F(Sections, StandardReportJoinsTheSectionsInItsOrder) {
  // The real frame is read from disk but its sections are replaced by short markers, so the result
  // shows only what the frame adds: order and blank lines.
  std::ifstream in(kTemplates + "/standard_report.txt.jinja");
  std::stringstream frame;
  frame << in.rdbuf();
  auto loader = std::make_shared<jinja::MemoryLoader>();
  loader->add("standard_report.txt.jinja", frame.str());
  loader->add("macros.jinja", "{% macro bold() %}{{ caller() }}{% endmacro %}");
  const char* sections[] = {"header", "attribute_rank", "data_meter", "bias_meter",
                            "system_meter", "messages"};
  // attribute_rank renders as nothing, so the expected text also fixes the spacing around an empty
  // section.
  for (const char* s : sections)
    loader->add(std::string(s) + ".txt.jinja",
                s == std::string("attribute_rank") ? "" : std::string("[") + s + "]");
  Reporting::set_loader(loader);
  EXPECT_EQ(render("standard_report.txt.jinja", Json::object(), 1),
            "\n[header]\n\n[data_meter]\n\n[bias_meter]\n[system_meter]\n[messages]");
}

TEST_F(Sections, DateFacilityGivesZonelessLocalTimes) {
  // In UTC, 1615713960.5 is 09:26:00.5 on 14 March 2021. The bars make the empty %Z visible, and
  // printing the value itself shows the half second as six digits.
  auto t = Reporting::env().from_string(
      "{% set d = datetime.fromtimestamp(1615713960.5) %}{{ d.strftime('%m/%d/%Y %H:%M|%Z|') }}"
      "{{ d }}");
  jinja::Dict context;
  context.set("datetime", tessaro::reporting::date_facility());
  EXPECT_EQ(t->render(jinja::Value(std::move(context))), "03/14/2021 09:26||2021-03-14 09:26:00.500000");
}
