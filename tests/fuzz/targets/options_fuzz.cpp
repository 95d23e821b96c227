// The tools' option parser, on command words cut at NUL bytes.
#include "fuzz_input.h"
#include "support/exits.h"
#include "support/options.h"

#include <iostream>
#include <sstream>

namespace opt = tessaro::support::options;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream sink;
  static bool quiet = [] {
    std::cout.rdbuf(sink.rdbuf());
    std::cerr.rdbuf(sink.rdbuf());
    return true;
  }();
  (void)quiet;
  sink.str("");
  const auto words = tessaro::fuzz::split(tessaro::fuzz::text_of(data, size), 64);
  opt::Parser p("fuzz", "option parser under fuzzing");
  p.add({"inputfile", true, false, "", "input"});
  p.add({"json", false, false, "", "JSON output"});
  p.add({"k", true, false, "3", "a count"});
  p.add({"stopat", true, false, "1.0", "a real"});
  p.add_positional("FILE", "a file", false);
  try {
    p.parse(words);
    (void)p.get("inputfile");
    (void)p.has("json");
    (void)p.get_int("k");
    (void)p.get_double("stopat");
  } catch (const tessaro::support::ToolExit&) {
  }
  return 0;
}
