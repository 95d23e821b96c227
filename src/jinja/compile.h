// Precompiled templates: every file of the template folder is embedded in
// the program at build time, under the key "tmpl_" + SHA-1 of its name, and
// the shipped loader reads only that table.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "jinja/environment.h"

namespace tessaro::jinja {

// "tmpl_" followed by the 40 lower-case hex digits of the SHA-1 of the
// name's bytes, exactly as given (no case folding, no path normalisation).
std::string template_key(const std::string& name);

struct EmbeddedTemplate {
  const char* key;
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

struct EmbeddedTable {
  const EmbeddedTemplate* entries = nullptr;
  std::size_t count = 0;
};

// Finds a template by its key in an embedded table. A name without an entry
// raises TemplateNotFound with the text "<name> as <key> not found.".
class EmbeddedLoader : public Loader {
 public:
  explicit EmbeddedLoader(EmbeddedTable table);
  std::optional<std::string> load(const std::string& name) override;
  std::vector<std::string> list_templates() const override;

 private:
  EmbeddedTable table_;
  std::unordered_map<std::string, const EmbeddedTemplate*> by_key_;
};

// The ahead-of-time step: parses every template that the environment's
// loader lists, so that a syntax error stops the build, and writes each
// template's text into `target_dir` under its key. `log` receives one line per
// template. Returns the number of templates; throws TemplateSyntaxError on the
// first bad template and TemplateError when the loader lists none.
std::size_t compile_templates(const Environment& env, const std::string& target_dir,
                              const std::function<void(const std::string&)>& log);

}  // namespace tessaro::jinja
