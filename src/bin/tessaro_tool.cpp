// tessaro-tool MODULE ARGS...: runs one backend tool in this process, as the
// command service would, and turns its exit into the process status.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/exitcodes.h"
#include "support/console_rule.h"
#include "support/ending.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/openmp.h"
#include "support/options.h"
#include "support/stdout_check.h"
#include "tools/tool_table.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: tessaro-tool MODULE [ARGS...]\n\n"
         "Runs one backend tool in this process, as the command service would.\n\n"
         "tools:\n";
  for (const auto& entry : tessaro::tools::tool_table()) out << "  " << entry.first << "\n";
}

int tool_main(int argc, char** argv) {
  tessaro::support::openmp::passive_waits();
  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  const std::string word = argv[1];
  if (word == "-h" || word == "--help") {
    usage(std::cout);
    return 0;
  }
  const auto& table = tessaro::tools::tool_table();
  auto it = table.find(word);
  if (it == table.end()) {
    std::cerr << "tessaro-tool: no such tool: " << word << " (tessaro-tool -h lists the tools)\n";
    return 2;
  }
  try {
    it->second(std::vector<std::string>(argv + 2, argv + argc));
  } catch (const tessaro::support::ToolExit& e) {
    std::cout.flush();
    return e.status & 0xff;
  } catch (const std::exception& e) {
    std::cerr << "tessaro-tool: " << argv[1] << ": " << e.what() << "\n";
    return 255;
  }
  std::cout.flush();
  return 0;
}

// The files the command line has the tool read and write, from a silent
// run of the tool as far as its parse.
tessaro::support::console_rule::Files tool_files(int argc, char** argv) {
  namespace console_rule = tessaro::support::console_rule;
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto& table = tessaro::tools::tool_table();
  const auto it = argc >= 2 ? table.find(argv[1]) : table.end();
  if (it == table.end()) {
    if (words.empty()) return console_rule::words_as_files(words);
    const bool help = words.front() == "-h" || words.front() == "--help";
    return console_rule::words_as_files(words, help ? "" : "no such tool: " + words.front());
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  std::string refusal;
  if (auto files = tessaro::support::options::files_of([&] { it->second(args); }, &refusal)) return *files;
  return console_rule::words_as_files(args, refusal);
}

}  // namespace

int main(int argc, char** argv) {
  tessaro::support::stdout_check::begin();
  // Refused as a command line the tool's parser refuses: nothing is read
  // or written.
  namespace console_rule = tessaro::support::console_rule;
  if (!console_rule::allows(tool_files(argc, argv),
                            [](const console_rule::Clash& c) { return console_rule::plain_line("tessaro-tool", c); }))
    return 2;
  const std::string tool = argc >= 2 ? std::string(argv[1]) + ": " : "";
  const int status = tessaro::support::ending::run([&] { return tool_main(argc, argv); }, [&](int signo) {
    // A tool stopped while it prints what follows its files (the split's
    // rows, a part for a device) has undone nothing: it says so, naming
    // the files in place where it knows them.
    namespace exitcodes = tessaro::core::exitcodes;
    const std::string name = tessaro::support::ending::signal_name(signo);
    const std::string which = tessaro::support::fs::in_place_clause();
    if (!tessaro::support::fs::outputs_in_place()) return "tessaro-tool: " + tool + exitcodes::terminated_message(name);
    return "tessaro-tool: " + tool + (which.empty() ? exitcodes::stopped_message(name) : name + ": stopped" + which + ".");
  });
  return tessaro::support::ending::finish("tessaro-tool", status);
}
