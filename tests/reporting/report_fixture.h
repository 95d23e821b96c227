// Renders report templates straight from the source folder, in UTC, with
// the context the renderer gives them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "jinja/environment.h"
#include "reporting/date_facility.h"
#include "reporting/reporting.h"

namespace tessaro::reporting::testing_support {

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up only
// in the comparison that follows.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Templates format local times, so the zone is pinned for the whole process; tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    Reporting::set_loader(std::make_shared<jinja::FileSystemLoader>(std::string(TESSARO_SOURCE_DIR) + "/templates"));
  }
  // The context is filled by hand, so the renderer's shared data and verbosity play no part:
  // templates see just these arguments.
  static std::string render(const std::string& file, const Json& data, int verbosity = 1) {
    jinja::Dict context;
    context.set("data", jinja::Value::from_json(data));
    context.set("datetime", date_facility());
    context.set("verbosity_level", verbosity);
    return Reporting::env().get_template(file)->render(jinja::Value(std::move(context)));
  }
};

}  // namespace tessaro::reporting::testing_support
