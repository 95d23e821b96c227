// The command line of `tessaro`: the option record, the parser that fills it
// (unique-prefix abbreviations, combined one-letter flags, a counted -v,
// -rank with an optional value, hidden options) and the checker that judges
// the values once the form is accepted.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessaro::kiv {

// The option record. Later steps of the driver rewrite a few fields
// (forcemodel, optimize, riskoverfit, forcesplit, verbosity, quiet, json,
// ignorecolumns, output); the record is never handed whole to another area.
struct Args {
  std::vector<std::string> input;
  bool headerless = false;
  std::string target;
  std::string ignorecolumns;
  long long attributerank = -1;
  bool measureonly = false;
  std::optional<std::string> forcemodel;
  bool riskoverfit = false;
  long long forcesplit = -1;
  double nsamples = 0;
  std::string ignorelabels;
  std::string importantcolumns;
  std::string output = "a.py";
  long long verbosity = 1;
  bool quiet = false;
  bool yes = false;
  long long effort = 1;
  bool biasmeter = false;
  bool novalidation = false;
  bool balance = false;
  // "all", the label text as typed, or (after the class-label lookup) the
  // class index in optimize_index.
  std::string optimize = "all";
  long long optimize_index = -1;
  bool nofun = false;
  bool modelonly = false;
  std::optional<std::string> json;
  std::string language = "py";
  std::string server;
  long long port = 8080;
  long long nclasses = 0;
  double stopat = 100;
  bool onnx = false;
  bool cleanonly = false;
  std::string classmapping = "{}";
  bool nopriming = false;
  bool Wall = false;
  bool pedantic = false;
  std::string magic;
  bool runlocalonly = false;
};

// Parses the words after the program name. Prints the help or the version
// and throws support::RunExit{0}; prints the usage and a one-line error on
// standard error and throws support::RunExit{2} for a command line of the
// wrong form.
Args quantor_argparse(const std::vector<std::string>& words);
// The same parse, printing nothing and asking nothing of the host: nullopt
// where quantor_argparse prints the help, the version or a refusal (whose
// reason refusal, when given, gets).
std::optional<Args> parse_silently(const std::vector<std::string>& words, std::string* refusal = nullptr);
// Where the password of a LOGIN command stands among `words`: its third
// input word. When the parser refuses the words, every word after the
// e-mail address that is no option word counts as the password. Prints
// nothing.
std::vector<std::size_t> password_positions(const std::vector<std::string>& words);

// The help text and the usage line as printed (for tests and the error path).
std::string help_text();
std::string usage_text();

// Records every refused value or combination as a critical message with its
// own code and then throws support::RunExit with the last code recorded in
// the run (also one recorded before the checker). Returns true otherwise.
bool quantor_argparse_checker(Args& args);

// The list form used in messages: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items);
// Splits at every comma, keeping empty pieces.
std::vector<std::string> split_commas(const std::string& text);

}  // namespace tessaro::kiv
