// The report renderer: renders a named template with the run report, the
// verbosity level and the date facility, then prints it, writes it to a file
// or only returns it; reads saved run reports back and tells their kind.
//
// Every instance shares one set of members (data, verbosity, environment),
// so the run log's renderer and the driver's render the same run report at
// the same verbosity.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jinja/environment.h"

namespace tessaro::reporting {

using Json = nlohmann::ordered_json;

// A template id that the template table does not hold.
struct UnknownTemplateId : std::out_of_range {
  explicit UnknownTemplateId(const std::string& id)
      : std::out_of_range("unknown template id '" + id + "'"), id(id) {}
  std::string id;
};

// A template (the one asked for, or one it includes or imports) that the
// environment cannot find; `cause` is the engine's not-found text.
struct TemplateFileNotFound : std::runtime_error {
  TemplateFileNotFound(const std::string& file, std::string cause)
      : std::runtime_error("Template FILE " + file + " NOT FOUND: " + cause),
        file(file),
        cause(std::move(cause)) {}
  std::string file, cause;
};

// What load_data and determine_data_source answer: the source tag
// ("quantor", "predictor", "unknown" or "error") and the document.
struct Loaded {
  std::string tag;
  std::optional<Json> data;
};

class Reporting {
 public:
  // A non-null data becomes the shared default document (not owned: it must
  // outlive every render); a given verbosity becomes the shared level.
  explicit Reporting(const Json* data = nullptr, std::optional<int> verbosity = std::nullopt);

  static void set_verbosity_level(int level);
  static int verbosity_level();
  static const Json* data();

  // Template id -> file name, in table order.
  static const std::vector<std::pair<std::string, std::string>>& template_files();
  // The one environment every template is found and rendered through.
  static jinja::Environment& env();
  // Rebuilds the environment over another loader (a template folder during
  // development and in tests).
  static void set_loader(std::shared_ptr<jinja::Loader> loader);

  // The predictor program's source, rendered with `data` as its only variable.
  std::string print_predictor_template(const Json& data) const;
  std::string print_predictor(const Json* data = nullptr) const;

  // Renders the template of `template_file_id` with print_data (or the
  // shared data), then writes it to dest, or prints it when the verbosity
  // is above 0. nullopt when there is no document to render.
  std::optional<std::string> print_template(const std::string& template_file_id,
                                            const Json* print_data = nullptr,
                                            const std::optional<std::string>& dest = std::nullopt) const;

  std::optional<std::string> print_header(const Json* data = nullptr) const;
  std::optional<std::string> print_messages(const Json* data = nullptr) const;
  std::optional<std::string> print_basic(const Json* data = nullptr) const;
  std::optional<std::string> print_attribute_rank(const Json* data_meter = nullptr) const;
  std::optional<std::string> print_data_meter(const Json* data_meter = nullptr) const;
  std::optional<std::string> print_bias_meter(const Json* data = nullptr) const;
  std::optional<std::string> print_system_meter(const Json* system_meter = nullptr) const;
  std::optional<std::string> print_full_report(const Json* data = nullptr) const;
  // Default destinations "report.txt" and "report.html".
  std::optional<std::string> print_standard_report(const Json* data = nullptr,
                                                   const std::string& dest = "") const;
  std::optional<std::string> print_html_report(const Json* data = nullptr,
                                               const std::string& dest = "") const;

  // Reads one JSON document from the named file (standard input for
  // nullopt) and tells its kind; a missing file or text that is not JSON
  // gives ("error", nullopt) and a log line.
  static Loaded load_data(const std::optional<std::string>& source);
  static Loaded determine_data_source(std::optional<Json> data);

  // The ahead-of-time step over the environment's loader: checks every
  // template it lists and writes each into the current folder under its
  // template key, one progress line per template on standard output.
  void compile_templates() const;
};

// Reading a saved document without logging: the parsed document, or the
// reason it could not be had.
struct ReadResult {
  enum class Status { Ok, Missing, NotJson } status = Status::Ok;
  std::optional<Json> data;
  std::string detail;
};
ReadResult read_document(const std::optional<std::string>& source);

// Hands the run report to the renderer and lets the run log drive the
// shared verbosity and print the messages section when the run ends.
void attach_to_run_log();

}  // namespace tessaro::reporting
