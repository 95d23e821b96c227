// bench_jinja [ELEMENTS]: renders a predictor-sized template (about 1,000
// lines of text, conditions and insertions) whose context holds a list of
// ELEMENTS numbers (default 100,000) that the template both prints whole and
// walks in a loop. Prints parse and render times, and the render cost per
// output byte next to a hand-written loop that writes the same list text (the
// reference). The list is then scaled by 10 to show the cost stays linear in
// the output.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "jinja/environment.h"
#include "support/pyformat.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string make_template() {
  std::string t = "#!/usr/bin/env python3\n# {{ data.header_str }}\n";
  for (int i = 0; i < 240; ++i) {
    t += "def f" + std::to_string(i) + "(x):\n";
    t += "    {% if data.model_type == \"'RF'\" %}return x * {{ data.scale }}{% elif data.n_classes > 2 %}return -x"
         "{% else %}return x{% endif %}\n";
    t += "    # {{ data.mapping }} {{ data.names|length }}\n";
    t += "\n";
  }
  t += "table = {{ data.values }}\n";
  t += "rows = [{% for v in data.values %}{{ v }}{% if not loop.last %}, {% endif %}{% endfor %}]\n";
  return t;
}

json make_context(std::size_t n) {
  json values = json::array();
  for (std::size_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i) * 0.37 + 0.5);
  return {{"data",
           {{"header_str", "# generated"}, {"model_type", "'RF'"}, {"scale", 2.5}, {"n_classes", 3},
            {"mapping", {{"a", 0}, {"b", 1}}}, {"names", {"x", "y"}}, {"values", std::move(values)}}}};
}

// What the template's list lines cost if written by hand.
std::size_t reference(const json& ctx) {
  std::string out;
  const auto& values = ctx["data"]["values"];
  for (int pass = 0; pass < 2; ++pass) {
    out += '[';
    bool first = true;
    for (const auto& v : values) {
      if (!first) out += ", ";
      first = false;
      out += tessaro::support::pyformat::float_repr(v.get<double>());
    }
    out += ']';
  }
  return out.size();
}

void run(tessaro::jinja::Environment& env, std::size_t n) {
  json ctx = make_context(n);
  auto t0 = Clock::now();
  auto tmpl = env.from_string(make_template(), "bench.jinja");
  double parse_s = seconds_since(t0);

  t0 = Clock::now();
  std::string out = tmpl->render(ctx);
  double render_s = seconds_since(t0);

  t0 = Clock::now();
  std::size_t ref_bytes = reference(ctx);
  double ref_s = seconds_since(t0);

  std::cout << "elements " << n << ": parse " << parse_s * 1e3 << " ms, render " << render_s * 1e3 << " ms for "
            << out.size() << " bytes (" << render_s * 1e9 / out.size() << " ns/byte); hand-written list text "
            << ref_s * 1e3 << " ms for " << ref_bytes << " bytes; ratio " << render_s / ref_s << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  tessaro::jinja::Environment env;
  run(env, n);
  run(env, n * 10);
  return 0;
}
