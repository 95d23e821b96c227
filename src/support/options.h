// The small option parser all tools share: single-dash long options
// (-inputfile x, -json), a usage text, -h. A usage error prints the usage on
// standard error and throws ToolExit{2}; -h prints it on standard output and
// throws ToolExit{0}.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/console_rule.h"

namespace tessaro::support::options {

struct Spec {
  std::string name;         // without the dash: "inputfile"
  bool takes_value = true;  // false: a flag
  bool required = false;
  std::string default_value;  // used when absent (flags: "" means false)
  std::string help;
};

class Parser {
 public:
  Parser(std::string prog, std::string description = "");
  Parser& add(Spec s);
  // A named positional word, matched in declaration order; missing required
  // ones and words beyond the declared ones (any word, when none is
  // declared) are usage errors, and get(name) answers its value.
  Parser& add_positional(std::string name, std::string help = "", bool required = true);
  // Parses args (without the program name). Positional words are kept in
  // order. Unknown options, missing values and missing required options are
  // usage errors.
  void parse(const std::vector<std::string>& args);
  bool has(const std::string& name) const;   // given on the command line (or flag set)
  std::string get(const std::string& name) const;  // value or default
  double get_double(const std::string& name) const;  // usage error if not a number
  long long get_int(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }
  std::string usage() const;
  [[noreturn]] void fail(const std::string& message) const;  // usage error
  // The values that name files the command writes and reads (names of
  // add() and add_positional()), for files_of() and for parse(): a file it
  // writes (one not given is skipped) that is the same file as one it reads
  // or as another it writes is a usage error, before anything is read or
  // written, but for an input the command is meant to update in place.
  Parser& files(std::vector<std::string> outputs, std::vector<std::string> inputs, bool in_place = false);
  // The files the command derives from its line rather than takes from a
  // word (the model state beside its input, a scratch model, copies of its
  // tables), as derive answers them from the parsed line: for files_of().
  // Derive each through the helper the command itself uses for the path.
  Parser& derived(std::function<console_rule::Files(const Parser&)> derive);

 private:
  std::string prog_, description_;
  std::vector<Spec> specs_;
  std::vector<Spec> positional_specs_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
  std::vector<std::string> outputs_, inputs_;
  bool in_place_ = false;
  std::function<console_rule::Files(const Parser&)> derive_;
  void distinct_files() const;
};

// Runs command (a tool's run) only as far as its parse, printing nothing:
// the files its command line has it read and write, as files() declares
// them, derived ones included (none for a command that parses no line).
// nullopt when the parser refused the line (refusal, when given, then gets
// its reason) or answered it with its help.
std::optional<console_rule::Files> files_of(const std::function<void()>& command, std::string* refusal = nullptr);

}  // namespace tessaro::support::options
