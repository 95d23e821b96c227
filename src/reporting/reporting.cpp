/*
 * Renders run reports through named templates and reads saved reports back. A template id leads
 * through a fixed table to a file name, the shared environment renders that file with the
 * document, and the text is then written, printed or only returned, depending on the destination
 * and the verbosity. Reporting objects hold no state of their own: data, verbosity and environment
 * sit in one process-wide record, so a temporary object is enough to change or use them. Reading
 * goes in two steps, first from text to JSON, then from JSON to a tag and a document.
 */
#include "reporting/reporting.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "core/log.h"
#include "core/logging.h"
#include "jinja/compile.h"
#include "jinja/errors.h"
#include "reporting/date_facility.h"
#include "reporting/filters.h"
#include "reporting/template_loader.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/pyjson.h"

namespace tessaro::reporting {

namespace {

constexpr const char* kLogger = "reporting.reporting";

void log_line(int level, const std::string& text, const std::string* failure = nullptr) {
  core::logging::emit(kLogger, level, __FILE__, text, failure);
}

// The engine's Undefined reaches the filters as a discarded value.
Json to_filter_value(const jinja::Value& v) {
  return v.is_undefined() ? filters::undefined() : v.to_json();
}

// Wraps one of the program's filters in the engine's calling form: the piped input becomes the
// first argument, ahead of the written ones, and all values cross over as JSON. The wrapper keeps
// only the pointer, so the filter must outlive the environment.
jinja::Filter adapt(const filters::Filter* f) {
  return [f](const jinja::Value& input, const jinja::CallArgs& a) {
    std::vector<Json> args;
    args.reserve(a.args.size() + 1);
    args.push_back(to_filter_value(input));
    for (const auto& v : a.args) args.push_back(to_filter_value(v));
    std::vector<std::pair<std::string, Json>> kwargs;
    for (const auto& [name, v] : a.kwargs) kwargs.emplace_back(name, to_filter_value(v));
    return jinja::Value::from_json(filters::call(*f, args, kwargs));
  };
}

std::shared_ptr<jinja::Environment> make_env(std::shared_ptr<jinja::Loader> loader) {
  auto env = std::make_shared<jinja::Environment>(std::move(loader));
  // The HTML report's page template escapes everything it inserts, like
  // the .html fragments it includes: the run report carries names and labels
  // from the user's table.
  auto markup = jinja::Environment::autoescape_for({"html", "xml"});
  // The page's name ends in ".jinja", so a check of the last extension alone would not see it as
  // HTML; hence the extra test for the longer suffix.
  env->set_autoescape([markup](const std::string& name) {
    static const std::string kPage = ".html.jinja";
    return markup(name) || (name.size() >= kPage.size() &&
                            name.compare(name.size() - kPage.size(), kPage.size(), kPage) == 0);
  });
  // The program's filters go over the engine's own; a name in both is ours.
  for (const auto& f : filters::registry()) env->set_filter(f.name, adapt(&f));
  // lookupName runs once per row with the same list of names: a position
  // inside the list reads its entry in place instead of converting the
  // whole list each time, which made long lists cost rows x names.
  env->set_filter("lookupName", [all = adapt(filters::find("lookupName"))](const jinja::Value& input,
                                                                          const jinja::CallArgs& a) {
    // The short way is taken only for one positional list and a position inside it. With three
    // names, position 1 converts just the second name, while 3, -1, a keyword argument or a
    // non-list goes to the full filter, which keeps its own handling of such cases.
    if (input.is_int() && input.as_int() >= 0 && a.args.size() == 1 && a.kwargs.empty() && a.args[0].is_list()) {
      const auto& names = a.args[0].as_list();
      if (static_cast<unsigned long long>(input.as_int()) < names.size())
        return jinja::Value::from_json(names[static_cast<std::size_t>(input.as_int())].to_json());
    }
    return all(input, a);
  });
  return env;
}

// The data pointer is borrowed from the caller, and env stays null until a template is first
// needed or a loader is set.
struct Shared {
  const Json* data = nullptr;
  int verbosity = 1;
  std::shared_ptr<jinja::Environment> env;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

Reporting::Reporting(const Json* data, std::optional<int> verbosity) {
  // Null or absent arguments leave the shared values as they are, so a plain Reporting() can be
  // made anywhere without resetting them. It also means that the constructor cannot clear the
  // data.
  if (data) shared().data = data;
  if (verbosity) shared().verbosity = *verbosity;
}

void Reporting::set_verbosity_level(int level) { shared().verbosity = level; }
int Reporting::verbosity_level() { return shared().verbosity; }
const Json* Reporting::data() { return shared().data; }

const std::vector<std::pair<std::string, std::string>>& Reporting::template_files() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"header", "header.txt.jinja"},
      {"messages", "messages.txt.jinja"},
      {"basic_report", "basic_report.txt.jinja"},
      {"attribute_rank", "attribute_rank.txt.jinja"},
      {"data_meter", "data_meter.txt.jinja"},
      {"bias_meter", "bias_meter.txt.jinja"},
      {"system_meter", "system_meter.txt.jinja"},
      {"full_report", "full_report.txt.jinja"},
      {"standard_report", "standard_report.txt.jinja"},
      {"html_report", "html_report.html.jinja"},
      {"test", "test.txt.jinja"},
      {"wip", "wip.txt.jinja"},
      {"predictor", "predictor.jinja"},
  };
  return table;
}

jinja::Environment& Reporting::env() {
  // Built on first use, so a loader set beforehand keeps the default one from being created at
  // all.
  if (!shared().env) shared().env = make_env(default_template_loader());
  return *shared().env;
}

void Reporting::set_loader(std::shared_ptr<jinja::Loader> loader) {
  // The old environment is released here, so a reference obtained from env() must not be kept
  // across this call.
  shared().env = make_env(std::move(loader));
}

std::string Reporting::print_predictor_template(const Json& data) const {
  jinja::Dict context;
  context.set("data", jinja::Value::from_json(data));
  return env().get_template("predictor.jinja")->render(jinja::Value(std::move(context)));
}

std::string Reporting::print_predictor(const Json* data) const {
  // Without data the template sees a JSON null; the shared document is not used as a fallback,
  // unlike in print_template.
  return print_predictor_template(data ? *data : Json(nullptr));
}

std::optional<std::string> Reporting::print_template(const std::string& template_file_id,
                                                     const Json* print_data,
                                                     const std::optional<std::string>& dest) const {
  std::string file;
  for (const auto& [id, name] : template_files())
    if (id == template_file_id) file = name;
  // An unknown id throws before the document is looked at, so it is reported even when no data is
  // set.
  if (file.empty()) throw UnknownTemplateId(template_file_id);
  log_line(core::logging::DEBUG, "printing " + file);

  const Json* document = print_data;
  if (!document) {
    // Only the shared document is checked for being an object; one passed by the caller goes to
    // the template as it is.
    if (!shared().data || !shared().data->is_object()) {
      log_line(core::logging::ERROR, "Data not set, cannot render template");
      return std::nullopt;
    }
    document = shared().data;
  }
  log_line(core::logging::DEBUG, "printing template " + file);

  std::string text;
  // Covers the rendering as well as the loading, because a missing include may not show up until
  // the template runs.
  try {
    jinja::Dict context;
    context.set("data", jinja::Value::from_json(*document));
    context.set("datetime", date_facility());
    context.set("verbosity_level", verbosity_level());
    text = env().get_template(file)->render(jinja::Value(std::move(context)));
  } catch (const jinja::TemplateNotFound& e) {
    // Named after the template asked for, even when an included one is missing.
    std::string cause = e.what();
    log_line(core::logging::ERROR, "Template FILE " + file + " NOT FOUND", &cause);
    throw TemplateFileNotFound(file, cause);
  }

  // Output starts only after the whole text is rendered, so a failed render leaves an existing
  // destination untouched. A destination is written at any verbosity, and the added newline is not
  // part of the returned text.
  if (dest) {
    support::fs::write_output(*dest, text + "\n");
  } else if (verbosity_level() > 0) {
    std::cout << text << "\n";
    std::cout.flush();
  } else {
    log_line(core::logging::DEBUG, "verbose level prevents output " + template_file_id);
  }
  return text;
}

std::optional<std::string> Reporting::print_header(const Json* data) const {
  return print_template("header", data);
}
std::optional<std::string> Reporting::print_messages(const Json* data) const {
  return print_template("messages", data);
}
std::optional<std::string> Reporting::print_basic(const Json* data) const {
  return print_template("basic_report", data);
}
std::optional<std::string> Reporting::print_attribute_rank(const Json* data_meter) const {
  return print_template("attribute_rank", data_meter);
}
std::optional<std::string> Reporting::print_data_meter(const Json* data_meter) const {
  return print_template("data_meter", data_meter);
}
std::optional<std::string> Reporting::print_bias_meter(const Json* data) const {
  return print_template("bias_meter", data);
}
std::optional<std::string> Reporting::print_system_meter(const Json* system_meter) const {
  return print_template("system_meter", system_meter);
}
std::optional<std::string> Reporting::print_full_report(const Json* data) const {
  return print_template("full_report", data);
}
std::optional<std::string> Reporting::print_standard_report(const Json* data,
                                                            const std::string& dest) const {
  // An empty name selects the default, so this call always writes a file and never prints the
  // report.
  return print_template("standard_report", data, dest.empty() ? "report.txt" : dest);
}
std::optional<std::string> Reporting::print_html_report(const Json* data,
                                                        const std::string& dest) const {
  return print_template("html_report", data, dest.empty() ? "report.html" : dest);
}

// Missing files and text that does not parse come back as a status, while a directory or a file
// that cannot be opened for another reason throws. A document that is just null counts as Ok, with
// data holding a JSON null.
ReadResult read_document(const std::optional<std::string>& source) {
  ReadResult result;
  std::string text;
  if (!source) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::error_code ec;
    // Opening a directory for reading can succeed on Linux, so it is turned down before the open.
    // If this check itself fails it answers false, and the open below decides.
    if (std::filesystem::is_directory(*source, ec))
      throw std::runtime_error(*source + ": " + std::strerror(EISDIR));
    std::ifstream in(*source, std::ios::binary);
    if (!in) {
      // Saved at once, since later library calls may change errno. ENOTDIR counts as missing too:
      // it arises for "a.json/b" when a.json is a plain file.
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        result.status = ReadResult::Status::Missing;
        result.detail = std::strerror(err);
        return result;
      }
      throw std::runtime_error(*source + ": " + std::strerror(err));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error(*source + ": read error");
    text = buf.str();
  }
  try {
    result.data = support::pyjson::loads(text);
  } catch (const std::exception& e) {
    result.status = ReadResult::Status::NotJson;
    result.detail = e.what();
  }
  return result;
}

Loaded Reporting::load_data(const std::optional<std::string>& source) {
  ReadResult read = read_document(source);
  if (read.status == ReadResult::Status::Missing) {
    // Reading standard input never gives Missing, so source is set whenever this line is reached.
    log_line(core::logging::WARNING, "handled load data file error " + *source, &read.detail);
    return {"error", std::nullopt};
  }
  if (read.status == ReadResult::Status::NotJson) {
    log_line(core::logging::ERROR, "handled parsing json data error", &read.detail);
    return {"error", std::nullopt};
  }
  return determine_data_source(std::move(read.data));
}

Loaded Reporting::determine_data_source(std::optional<Json> data) {
  Loaded out;
  if (!data || data->is_null()) {
    out = {"error", std::nullopt};
  } else {
    if (!data->is_object())
      throw std::invalid_argument("the document is a JSON " + std::string(data->type_name()) +
                                  ", not an object");
    auto session = data->find("session");
    auto count = data->find("instance_count");
    // The session is tested first, so a document with both a usable session and an instance_count
    // is tagged "quantor".
    if (session != data->end() && support::pyformat::truthy(*session)) {
      out = {"quantor", std::move(data)};
    } else if (count != data->end() && support::pyformat::truthy(*count)) {
      // Puts the bare measurements where a full run report has them: {"instance_count": 150}
      // becomes {"session": {"system_meter": {"instance_count": 150}}}. The iterators into data
      // must not be used after the move.
      Json wrapped = Json::object();
      wrapped["session"] = Json::object();
      wrapped["session"]["system_meter"] = std::move(*data);
      out = {"predictor", std::move(wrapped)};
    } else {
      out = {"unknown", std::move(data)};
    }
  }
  log_line(core::logging::INFO, "data loaded - " + out.tag);
  return out;
}

void Reporting::compile_templates() const {
  log_line(core::logging::INFO, "compiling templates");
  jinja::compile_templates(env(), ".", [](const std::string& line) { std::cout << line << "\n"; });
}

void attach_to_run_log() {
  // The temporary exists only to store its arguments in the shared record. The address of the run
  // report is kept, not a copy, so later renders show what the report holds by then.
  Reporting(&core::log::report_output(), core::log::how_verbose());
  core::log::set_verbosity_hook([](int level) { Reporting::set_verbosity_level(level); });
  // Prints from the shared data at the shared verbosity of that moment, so a level of 0 or below
  // suppresses the messages.
  core::log::set_messages_printer([] { Reporting().print_messages(); });
}

}  // namespace tessaro::reporting
