// The template environment: where templates come from, how their text is
// read (whitespace settings), which filters, tests and globals they see, and
// which of them escape their output for HTML.
//
//   auto env = std::make_shared<jinja::Environment>(std::make_shared<jinja::MemoryLoader>(...));
//   env->set_filter("percent", [](const jinja::Value& v, const jinja::CallArgs& a) { ... });
//   std::string text = env->get_template("header.txt.jinja")->render(context_json);
//
// The environment must outlive the templates it hands out.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jinja/ast.h"
#include "jinja/errors.h"
#include "jinja/lexer.h"
#include "jinja/value.h"

namespace tessaro::jinja {

// A filter gets the value before the "|" and the call's arguments.
using Filter = std::function<Value(const Value& input, const CallArgs& args)>;
// A test gets the value before "is" and the test's arguments.
using Test = std::function<bool(const Value& input, const CallArgs& args)>;

class Loader {
 public:
  virtual ~Loader() = default;
  // The template's text, or nullopt when there is none (the environment then
  // raises TemplateNotFound with the name). A loader may instead throw
  // TemplateNotFound with a message of its own.
  virtual std::optional<std::string> load(const std::string& name) = 0;
  // Every template name the loader can offer ("a/b.jinja" for sub-folders).
  virtual std::vector<std::string> list_templates() const { return {}; }
};

// Templates held in memory by name (tests, generated templates).
class MemoryLoader : public Loader {
 public:
  MemoryLoader() = default;
  explicit MemoryLoader(std::map<std::string, std::string> sources) : sources_(std::move(sources)) {}
  void add(std::string name, std::string source) { sources_[std::move(name)] = std::move(source); }
  std::optional<std::string> load(const std::string& name) override;
  std::vector<std::string> list_templates() const override;

 private:
  std::map<std::string, std::string> sources_;
};

// Template files under one folder. Names are relative paths with "/"; a name
// that is absolute or climbs out with ".." is treated as missing.
class FileSystemLoader : public Loader {
 public:
  explicit FileSystemLoader(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> load(const std::string& name) override;
  std::vector<std::string> list_templates() const override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct Settings {
  bool trim_blocks = false;
  bool lstrip_blocks = false;
  bool keep_trailing_newline = false;  // false: one final line end is dropped
  // Nesting of macro calls, includes and imports before a render gives up
  // with an error (runaway recursion in a template).
  int max_call_depth = 100;
  // Output past this many bytes ends a render with an error (0: no limit);
  // for renders of templates that are not the system's own.
  std::size_t max_output = 0;
};

class Environment;

class Template {
 public:
  Template(const Environment* env, std::shared_ptr<const ast::Module> module, bool autoescape);
  const std::string& name() const { return module_->name; }
  // Renders with the entries of a mapping as variables (anything else gives
  // no variables).
  std::string render(const Value& context) const;
  std::string render(const nlohmann::ordered_json& context) const;
  std::string render(std::initializer_list<std::pair<const std::string, Value>> vars) const;

  const std::shared_ptr<const ast::Module>& module() const { return module_; }
  bool autoescape() const { return autoescape_; }
  const Environment& environment() const { return *env_; }

 private:
  const Environment* env_;
  std::shared_ptr<const ast::Module> module_;
  bool autoescape_;
};

class Environment {
 public:
  using FilterTable = std::unordered_map<std::string, Filter>;
  using TestTable = std::unordered_map<std::string, Test>;
  using Globals = std::unordered_map<std::string, Value>;

  // Starts with the built-in filters, tests and globals (range, dict,
  // namespace).
  explicit Environment(std::shared_ptr<Loader> loader = nullptr, Settings settings = {});

  const Settings& settings() const { return settings_; }
  Loader* loader() const { return loader_.get(); }

  // Registries; a name set here replaces a built-in of the same name.
  void set_filter(const std::string& name, Filter f) { filters_[name] = std::move(f); }
  void set_test(const std::string& name, Test t) { tests_[name] = std::move(t); }
  void set_global(const std::string& name, Value v) { globals_[name] = std::move(v); }
  FilterTable& filters() { return filters_; }
  const FilterTable& filters() const { return filters_; }
  TestTable& tests() { return tests_; }
  const TestTable& tests() const { return tests_; }
  Globals& globals() { return globals_; }
  const Globals& globals() const { return globals_; }

  // Which templates escape their {{ }} output for HTML; off for all by default.
  void set_autoescape(std::function<bool(const std::string& name)> select) { autoescape_ = std::move(select); }
  // On for names ending in "." + one of the extensions, letter case ignored.
  static std::function<bool(const std::string&)> autoescape_for(std::vector<std::string> extensions);

  // Loads (once; later calls share the parsed template) or throws
  // TemplateNotFound / TemplateSyntaxError. Thread-safe.
  std::shared_ptr<const Template> get_template(const std::string& name) const;
  // A template from text that no loader holds.
  std::shared_ptr<const Template> from_string(std::string_view source, const std::string& name = "<template>") const;

 private:
  std::shared_ptr<Loader> loader_;
  Settings settings_;
  FilterTable filters_;
  TestTable tests_;
  Globals globals_;
  std::function<bool(const std::string&)> autoescape_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Template>> cache_;
};

// Built-in tables (environment.cpp fills a new environment with them).
// Filters that apply a filter or test by name (map, select, ...) look it up in
// the given tables when they run.
void add_builtin_filters(Environment::FilterTable& table, const Environment::TestTable& tests);
void add_builtin_tests(Environment::TestTable& table);
void add_builtin_globals(Environment::Globals& globals);

}  // namespace tessaro::jinja
