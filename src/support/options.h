// The small option parser all tools share: single-dash long options
// (-inputfile x, -json), a usage text, -h. A usage error prints the usage on
// standard error and throws ToolExit{2}; -h prints it on standard output and
// throws ToolExit{0}.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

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
  // A usage error, before anything is read or written, when a file the
  // command writes (a named output; one not given is skipped) is the same
  // file as one it reads or as another output. Names are those of add().
  void distinct_files(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) const;

 private:
  std::string prog_, description_;
  std::vector<Spec> specs_;
  std::vector<Spec> positional_specs_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

}  // namespace tessaro::support::options
