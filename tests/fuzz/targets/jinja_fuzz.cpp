// The template engine: template text, then (after a NUL) a JSON context;
// output capped, so a template may fail but never run away with memory.
#include <stdexcept>

#include "fuzz_input.h"
#include "jinja/environment.h"

namespace jj = tessaro::jinja;

namespace {

// The environment is built on the first call and kept for the life of the process, so later inputs
// reuse the same loader, settings and escaping rule.
const jj::Environment& environment() {
  static const auto env = [] {
    auto loader = std::make_shared<jj::MemoryLoader>();
    loader->add("macros.jinja", "{% macro row(a, b=2) %}[{{ a }}|{{ b }}|{{ caller() if caller }}]{% endmacro %}"
                                "{% set answer = 42 %}");
    loader->add("part.html", "<b>{{ data.name }}</b>{% include 'macros.jinja' %}");
    jj::Settings s;
    s.max_output = 1 << 20;
    s.trim_blocks = true;
    auto e = std::make_unique<jj::Environment>(loader, s);
    e->set_autoescape(jj::Environment::autoescape_for({"html"}));
    return e;
  }();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = tessaro::fuzz::split(tessaro::fuzz::text_of(data, size), 2);
  nlohmann::ordered_json context = {{"data", {{"name", "<x>"}, {"values", {1, 2.5, "t", nullptr, true}},
                                              {"map", {{"a", 1}, {"b", {{"c", "d"}}}}}}},
                                    {"verbosity", 1}};
  if (parts.size() > 1) {
    // With exceptions switched off, bad JSON comes back as a discarded value, which ends the run
    // before the template text is parsed.
    context = nlohmann::ordered_json::parse(parts[1], nullptr, false);
    if (context.is_discarded()) return 0;
  }
  try {
    // An odd input length picks the .html name and so turns escaping on; an even one picks .txt.
    // Parsing and rendering share the try, so a template error in either is an accepted end.
    environment().from_string(parts[0], size % 2 ? "fuzz.html" : "fuzz.txt")->render(context);
  } catch (const jj::TemplateError&) {
  }
  return 0;
}
