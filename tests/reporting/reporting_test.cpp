// The renderer: shared data and verbosity, where a render goes, missing
// templates, and reading saved run reports back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logging.h"
#include "jinja/environment.h"
#include "reporting/filters.h"
#include "reporting/reporting.h"
#include "support/fs.h"

using tessaro::reporting::Json;
using tessaro::reporting::Reporting;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
namespace jinja = tessaro::jinja;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Small stand-in templates, so these tests do not depend on the report texts.
class Renderer : public testing::Test {
 protected:
  // The renderer keeps its loader and verbosity in static state that outlives a test, so both are
  // set again before each one. Data is not reset here, so tests that need it pass it in or set it
  // themselves.
  void SetUp() override {
    tessaro::core::logging::reset();
    loader_ = std::make_shared<jinja::MemoryLoader>();
    loader_->add("header.txt.jinja",
                 "v{% if data.session %}{{ data.session.kiv_version }}{% endif %} at "
                 "{{ verbosity_level }}\n");
    loader_->add("messages.txt.jinja", "messages");
    // The second include names a template that is never added, so this report fails to render
    // until a test replaces it.
    loader_->add("standard_report.txt.jinja",
                 "{% include \"header.txt.jinja\" %}{% include \"missing.txt.jinja\" %}");
    loader_->add("html_report.html.jinja", "<p>{{ data.session.kiv_version }}</p>");
    // Prints whether verbosity_level exists at all, which tells a context with data alone from the
    // usual one.
    loader_->add("predictor.jinja", "{{ data.kind }} {{ verbosity_level is defined }}");
    Reporting::set_loader(loader_);
    Reporting::set_verbosity_level(1);
  }
  // Kept so that a test can add or replace templates and then hand the loader over again.
  std::shared_ptr<jinja::MemoryLoader> loader_;
  Json run_ = {{"session", {{"kiv_version", "1.0"}}}};
};

}  // namespace

TEST_F(Renderer, InstancesShareDataAndVerbosity) {
  // An array is not accepted as report data: the renderer made from it leaves the data unset, and
  // print_header returns no text and logs the reason.
  Json not_a_mapping = Json::array({1});
  Reporting with_list(&not_a_mapping);
  CaptureStderr();
  EXPECT_FALSE(Reporting().print_header().has_value());
  EXPECT_EQ(GetCapturedStderr(), "Data not set, cannot render template\n");

  // The address is stored for all instances, not a copy of the data. That is why driver, made
  // without arguments, renders run_ and sees the version changed afterwards.
  Reporting log_renderer(&run_);
  Reporting driver;
  run_["session"]["kiv_version"] = "1.1";  // later additions are seen
  CaptureStdout();
  // The returned text has no final newline, while the printed one does.
  EXPECT_EQ(driver.print_header(), "v1.1 at 1");
  EXPECT_EQ(GetCapturedStdout(), "v1.1 at 1\n");

  // A null pointer leaves the shared data as it is, but the 0 becomes the verbosity of every
  // instance, driver included.
  Reporting quiet(nullptr, 0);
  CaptureStdout();
  EXPECT_EQ(driver.print_header(), "v1.1 at 0");  // rendered and returned...
  EXPECT_EQ(GetCapturedStdout(), "");               // ...but not printed
  EXPECT_EQ(Reporting::data(), &run_);
}

TEST_F(Renderer, PassedDataAndDestinations) {
  tessaro::support::fs::ScratchDir dir;
  const std::string dest = dir.path() + "/header.txt";
  Reporting::set_verbosity_level(3);
  // An empty mapping counts as data, unlike none at all: the template renders, and its missing
  // session just leaves the version out, giving "v at 3".
  Json empty = Json::object();
  CaptureStdout();
  // Naming a destination sends the text to the file and keeps it off standard output, even at
  // verbosity 3.
  EXPECT_EQ(Reporting().print_template("header", &empty, dest), "v at 3");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(slurp(dest), "v at 3\n");

  EXPECT_THROW(Reporting().print_template("nope", &run_), tessaro::reporting::UnknownTemplateId);
  // The predictor sees its data alone and is never printed.
  CaptureStdout();
  // "False" shows that verbosity_level is not in the context, although the shared verbosity is
  // set.
  EXPECT_EQ(Reporting().print_predictor_template(Json{{"kind", "NN"}}), "NN False");
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(Renderer, EscapingFollowsTheTemplateName) {
  // The ending decides, whatever its case: "feed.XML" and "PAGE.HTML" escape, "page.htm" does not.
  // A final ".jinja" turns escaping off for the text reports, with html_report.html.jinja as the
  // exception.
  const std::pair<const char*, const char*> cases[] = {
      {"accuracy_explainer.html", "&lt;b&gt;&amp;"}, {"feed.XML", "&lt;b&gt;&amp;"},
      {"PAGE.HTML", "&lt;b&gt;&amp;"},               {"page.htm", "<b>&"},
      // The HTML report's page template escapes what it inserts as well.
      {"html_report.html.jinja", "&lt;b&gt;&amp;"},  {"predictor.jinja", "<b>&"},
      {"full_report.txt.jinja", "<b>&"},
  };
  for (const auto& [name, want] : cases) {
    loader_->add(name, "{{ data }}");
    Reporting::set_loader(loader_);
    EXPECT_EQ(Reporting::env().get_template(name)->render(Json{{"data", "<b>&"}}), want) << name;
  }
}

TEST_F(Renderer, MissingIncludedTemplateNamesTheReport) {
  tessaro::support::fs::ScratchDir dir;
  const std::string dest = dir.path() + "/report.txt";
  CaptureStderr();
  try {
    Reporting().print_standard_report(&run_, dest);
    ADD_FAILURE() << "rendered without its section";
  } catch (const tessaro::reporting::TemplateFileNotFound& e) {
    // The exception carries the report that was asked for, not the included missing.txt.jinja that
    // could not be found.
    EXPECT_EQ(e.file, "standard_report.txt.jinja");
  }
  std::string log = GetCapturedStderr();
  // Searching backwards from position 0 can only match at the start, so this checks the first line
  // and lets further detail follow it.
  EXPECT_EQ(log.rfind("Template FILE standard_report.txt.jinja NOT FOUND\n", 0), 0u) << log;
  // A failed render must not leave an empty or partial report behind.
  EXPECT_FALSE(std::ifstream(dest).good());
}

TEST_F(Renderer, WholeReportsGoToTheirDefaultFiles) {
  // Replaces the version from SetUp, whose missing include would make every call below throw.
  loader_->add("standard_report.txt.jinja", "{% include \"header.txt.jinja\" %}");
  Reporting::set_loader(loader_);
  Reporting::set_verbosity_level(3);
  tessaro::support::fs::ScratchDir dir;
  std::string here = std::filesystem::current_path().string();
  // The default names are relative, so the reports land in the current directory; the test moves
  // into a scratch one to keep them out of the source or build folder.
  std::filesystem::current_path(dir.path());
  // An existing report must be overwritten, not appended to.
  std::ofstream("report.txt") << "old report";
  CaptureStdout();
  auto text = Reporting().print_standard_report(&run_);
  // An empty destination means the same as none: the default file, not standard output.
  auto again = Reporting().print_standard_report(&run_, "");
  auto html = Reporting().print_html_report(&run_);
  std::string printed = GetCapturedStdout();
  std::string txt = slurp("report.txt"), htm = slurp("report.html");
  // The reports are read before this line, while their relative names still resolve, and the
  // process leaves the scratch directory before that goes out of scope.
  std::filesystem::current_path(here);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(text, "v1.0 at 3");
  EXPECT_EQ(again, text);
  // The file gets one newline more than the returned text, for the text and the HTML report alike.
  EXPECT_EQ(txt, "v1.0 at 3\n");
  EXPECT_EQ(html, "<p>1.0</p>");
  EXPECT_EQ(htm, "<p>1.0</p>\n");
}

TEST_F(Renderer, CompileWritesEveryTemplateUnderItsKey) {
  Reporting::set_loader(std::make_shared<jinja::FileSystemLoader>(
      std::string(TESSARO_SOURCE_DIR) + "/templates"));
  tessaro::support::fs::ScratchDir dir;
  std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  CaptureStdout();
  Reporting().compile_templates();
  std::string progress = GetCapturedStdout();
  // The key is written out, not computed, so a change in how template names become file names
  // fails here.
  std::string header = slurp("tmpl_3b735a1f9226010774b841bff0ec2ef27cb406a7");
  std::filesystem::current_path(here);
  // What is stored under the key is the template's own source, unchanged.
  EXPECT_EQ(header, slurp(std::string(TESSARO_SOURCE_DIR) + "/templates/header.txt.jinja"));
  EXPECT_NE(progress.find("header.txt.jinja"), std::string::npos);
}

TEST_F(Renderer, DataSourceKinds) {
  // A session with content decides first, even beside an instance_count. An empty session is
  // passed over, so a count of 3 then makes it a predictor, while a count of 0 does not.
  struct Case {
    Json doc;
    const char* tag;
  } cases[] = {
      {nullptr, "error"},
      {{{"session", {{"a", 1}}}}, "quantor"},
      {{{"session", {{"a", 1}}}, {"instance_count", 3}}, "quantor"},
      {{{"session", Json::object()}, {"instance_count", 3}}, "predictor"},
      {{{"instance_count", 0}}, "unknown"},
      {Json::object(), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reporting::determine_data_source(c.doc).tag, c.tag);
  // Bare predictor data is moved under session.system_meter, the place where the section template
  // looks for it.
  auto wrapped = Reporting::determine_data_source(Json{{"instance_count", 3}});
  EXPECT_EQ(*wrapped.data, (Json{{"session", {{"system_meter", {{"instance_count", 3}}}}}}));
  // Null is reported through the "error" tag, but any other document that is not a mapping, such
  // as an array, throws.
  EXPECT_THROW(Reporting::determine_data_source(Json::array()), std::invalid_argument);
}

TEST_F(Renderer, LoadData) {
  tessaro::support::fs::ScratchDir dir;
  const std::string good = dir.path() + "/run.json", bad = dir.path() + "/bad.json";
  // NaN is not valid JSON, yet saved runs may hold it, so the loader has to accept it.
  std::ofstream(good) << R"({"session": {"x": NaN}, "command": []})";
  std::ofstream(bad) << "{not json";
  EXPECT_EQ(Reporting::load_data(good).tag, "quantor");

  CaptureStderr();
  // A missing or malformed file does not throw: the caller gets the "error" tag, the log says
  // which of the two it was, and for the missing file data is null.
  auto missing = Reporting::load_data(dir.path() + "/none.json");
  std::string log = GetCapturedStderr();
  EXPECT_EQ(missing.tag, "error");
  EXPECT_FALSE(missing.data);
  EXPECT_EQ(log.rfind("handled load data file error " + dir.path() + "/none.json\n", 0), 0u);

  CaptureStderr();
  EXPECT_EQ(Reporting::load_data(bad).tag, "error");
  EXPECT_EQ(GetCapturedStderr().rfind("handled parsing json data error\n", 0), 0u);
}

TEST_F(Renderer, EnvironmentOffersEveryProgramFilter) {
  const auto& table = Reporting::env().filters();
  for (const auto& f : tessaro::reporting::filters::registry())
    EXPECT_EQ(table.count(f.name), 1u) << f.name;
  // Ours go over the engine's built-ins, which stay available.
  for (const char* builtin : {"length", "truncate", "int", "list", "escape", "pyliteral"})
    EXPECT_EQ(table.count(builtin), 1u) << builtin;
  // The number becomes "98.8%", five characters, padded on the left to the width of 6. truncate(3)
  // leaves a number whole, though its text is longer than three.
  auto t = Reporting::env().from_string("{{ x|percent(6, precision=1) }}|{{ x|truncate(3) }}");
  EXPECT_EQ(t->render(Json{{"x", 0.98765}}), " 98.8%|0.98765");
}
