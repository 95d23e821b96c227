// The option table of `tessaro` and the mapping of a parse onto Args.
#include <cctype>
#include <iostream>

#include "core/kiv_version.h"
#include "kiv/args.h"
#include "kiv/argparse.h"
#include "kiv/probes.h"
#include "support/exits.h"
#include "velmora/meter.h"

namespace tessaro::kiv {

namespace {

using argparse::Kind;
using argparse::Option;

// BLUE and RESET are built from ESC when the program starts, in the order written here, so ESC has
// to stay first.
const std::string ESC = "\x1b";
const std::string BLUE = ESC + "[01;34m";
const std::string RESET = ESC + "[0m";
std::string bold(const std::string& t) { return ESC + "[01;1m" + t + RESET; }

// Example and documentation addresses are settings of a deployment; these
// stand in until one is configured.
constexpr const char* kTitanicUrl = "https://tessaro.example/data/titanic_train.csv";
constexpr const char* kBankUrl = "https://tessaro.example/data/bank.csv";
constexpr const char* kDocsUrl = "https://tessaro.example/docs";

// help() appends this text as it stands and does not wrap it, so the line breaks, tabs and colour
// codes are all written out here.
std::string epilog() {
  return ESC + "[01;1m" + "Examples:\n" + RESET +
         "Measure and build a random forest predictor for titanic\n" + BLUE + "\ttessaro " + kTitanicUrl +
         " \n\n" + RESET + "Build a better predictor by ignoring columns:\n" + BLUE +
         "\ttessaro titanic_train.csv -ignorecolumns \"PassengerId,Name\" -target Survived \n\n" + RESET +
         "Automatically select the important columns by using ranking:\n" + BLUE +
         "\ttessaro titanic_train.csv -rank -target Survived \n\n" + RESET +
         "Build a neural network model with effort of 5:\n" + BLUE +
         "\ttessaro titanic_train.csv -f NN -e 5 -target Survived\n\n" + RESET + "Measure headerless dataset:\n" +
         BLUE + "\ttessaro " + kBankUrl + " -headerless -measureonly\n\n" + RESET +
         "Full documentation can be found at " + kDocsUrl;
}

// For an option that stores something, dest is the key under which the parse keeps the value and
// args_of looks it up, in the map that belongs to its Kind. A new option therefore needs a
// matching line in args_of; without one it is accepted and its value dropped. The order of the
// entries is the order in the usage text and within each help group.
argparse::Parser build_parser() {
  const std::string version = core::kiv_version::KivVersion::get_version();
  argparse::Parser p("tessaro", ESC + "[01;30m" + "Tessaro Grid Forge (tm)  " + version + RESET, epilog());
  p.set_version_text("tessaro " + version + "\n");
  p.add_group("required", bold("Required arguments"));
  p.add_group("optional", bold("Optional arguments"));
  p.add_group("basic", bold("Basic options"));
  p.add_group("intermediate", bold("Intermediate options"));
  p.add_group("advanced", bold("Advanced options"));
  p.add_group("experimental", "");
  p.add_group("tessaro_only", "");
  p.add_group("deprecated", "");

  auto add = [&](std::vector<std::string> words, const char* dest, Kind kind, const char* group,
                 const std::string& help, bool hidden = false) {
    p.add(Option{std::move(words), dest, kind, group, help, hidden});
  };
  const bool H = true;
  // An entry without words only feeds the printed usage and help. The parse takes positionals by a
  // rule of its own and demands at least one, whatever is declared here.
  add({}, "input", Kind::Text, "required", "Table as CSV files and/or URLs or Command above");
  add({"-h"}, "help", Kind::Help, "optional", "show this help message and exit");
  add({"-version", "--version"}, "version", Kind::Version, "optional", "show program's version number and exit");
  add({"-headerless"}, "headerless", Kind::Flag, "basic", "Headerless CSV input file.");
  add({"-target"}, "target", Kind::Text, "basic",
      "Specify target column by name or number. Default: last column of table.");
  add({"-ignorecolumns"}, "ignorecolumns", Kind::Text, "basic",
      "Comma-separated list of columns to ignore by name or number.");
  // A bare -rank stores 0 under attributerank. The word after it is taken as N whenever it is
  // classed as positional, so the input file has to stand before -rank or after some other option.
  add({"-rank"}, "attributerank", Kind::OptionalInt, "basic",
      "Select the optimal subset of columns for accuracy on held out data\n"
      "If optional parameter N is given, select the optimal N columns. Works best for DT.");
  add({"-measureonly"}, "measureonly", Kind::Flag, "basic", "Only output measurements, no predictor is built.");
  add({"-f"}, "forcemodel", Kind::Text, "basic", "Force model type: DT, NN, RF  Default: RF");
  add({"-nosplit"}, "riskoverfit", Kind::Flag, "basic",
      "Use all of the data for training. Default: dataset is split between training and validation.");
  add({"-split"}, "forcesplit", Kind::Int, "basic",
      "Pass it an integer between 50 and 90 telling our system to use that percent of the data for training, "
      "and the rest for validation");
  add({"-nsamples"}, "nsamples", Kind::Real, "intermediate",
      "Train only on a subset of N random samples of the dataset. Default: entire dataset.");
  add({"-ignoreclasses"}, "ignorelabels", Kind::Text, "intermediate", "Comma-separated list of classes to ignore.");
  add({"-usecolumns"}, "importantcolumns", Kind::Text, "intermediate",
      "Comma-separated list of columns by name or number used to build the predictor.");
  add({"-o"}, "output", Kind::Text, "intermediate", "Predictor filename. Default: a.py");
  // Each occurrence adds one, also when joined or spelled --verbosity: -vv --verbosity counts
  // three.
  add({"-v"}, "verbosity", Kind::Count, "intermediate", "Verbose output");
  add({"-q"}, "quiet", Kind::Flag, "intermediate", "Quiet operation.");
  add({"-y"}, "yes", Kind::Flag, "intermediate", "Answers yes to all overwrite questions.");
  add({"-e"}, "effort", Kind::Int, "advanced",
      "Increase compute time to improve accuracy. 1=<EFFORT<100. Default: 1");
  add({"-biasmeter"}, "biasmeter", Kind::Flag, "advanced", "Measure model bias");
  add({"-novalidation"}, "novalidation", Kind::Flag, "advanced",
      "Do not measure validation scores for created predictor.");
  add({"-balance"}, "balance", Kind::Flag, "advanced", "Treat classes as if they were balanced (only active for NN).");
  add({"-O"}, "optimize", Kind::Text, "advanced", "Maximize true positives towards a single class.");
  add({"-nofun"}, "nofun", Kind::Flag, "advanced", "Stop compilation if there are warnings.");
  add({"-modelonly"}, "modelonly", Kind::Flag, "advanced", "Perform only the measurements needed to build the model.");
  // Hidden entries are parsed like the others and take part in abbreviations: -nop is enough for
  // -nopriming, and -on is refused because it fits both -o with n joined and -onnx. A new hidden
  // word can therefore make a shortened form that works today ambiguous.
  add({"-json"}, "json", Kind::Text, "advanced", "", H);
  add({"-l", "--language"}, "language", Kind::Text, "experimental", "", H);
  add({"-server"}, "server", Kind::Text, "tessaro_only", "", H);
  add({"-port"}, "port", Kind::Int, "tessaro_only", "", H);
  add({"-nc", "--nclasses"}, "nclasses", Kind::Int, "tessaro_only", "", H);
  add({"-stopat"}, "stopat", Kind::Real, "tessaro_only", "", H);
  add({"-onnx"}, "onnx", Kind::Flag, "tessaro_only", "", H);
  add({"-cleanonly"}, "cleanonly", Kind::Flag, "tessaro_only", "", H);
  add({"-cm", "--classmapping"}, "classmapping", Kind::Text, "tessaro_only", "", H);
  add({"-nopriming"}, "nopriming", Kind::Flag, "tessaro_only", "", H);
  // Where one of these shares its dest with a visible option, it has to stay a separate entry,
  // because the help prints every word of an option it shows. The shared dest makes both the same
  // setting, and for a value the last one wins: -e 3 --effort 5 gives 5.
  add({"--help"}, "help", Kind::Help, "deprecated", "", H);
  add({"-Wall"}, "Wall", Kind::Flag, "deprecated", "", H);
  add({"-pedantic"}, "pedantic", Kind::Flag, "deprecated", "", H);
  add({"-magic"}, "magic", Kind::Text, "deprecated", "", H);
  add({"-riskoverfit"}, "riskoverfit", Kind::Flag, "deprecated", "", H);
  add({"--verbosity"}, "verbosity", Kind::Count, "deprecated", "", H);
  add({"--yes"}, "yes", Kind::Flag, "deprecated", "", H);
  add({"-importantcolumns"}, "importantcolumns", Kind::Text, "deprecated", "", H);
  add({"--quiet"}, "quiet", Kind::Flag, "deprecated", "", H);
  add({"--runlocalonly"}, "runlocalonly", Kind::Flag, "deprecated", "", H);
  add({"-ignorelabels"}, "ignorelabels", Kind::Text, "deprecated", "", H);
  add({"--forcemodel"}, "forcemodel", Kind::Text, "deprecated", "", H);
  add({"--output"}, "output", Kind::Text, "deprecated", "", H);
  add({"--effort"}, "effort", Kind::Int, "deprecated", "", H);
  add({"--optimize"}, "optimize", Kind::Text, "deprecated", "", H);
  return p;
}

// The table never changes: it is built once.
const argparse::Parser& the_parser() {
  static const argparse::Parser parser = build_parser();
  return parser;
}

// Leaves field alone when the option was not given, so the default it already holds survives.
template <class M, class T>
void take(const M& map, const char* key, T& field) {
  auto it = map.find(key);
  if (it != map.end()) field = it->second;
}

}  // namespace

std::string help_text() { return the_parser().help(argparse::help_width()); }
std::string usage_text() { return the_parser().usage(argparse::help_width()); }

// Finds the words that messages must not quote, for a command of the form LOGIN, email, password.
// When the words parse, the answer is the third positional: -v login a b gives index 3. When they
// do not, the positions are estimated from the raw words, and more than the password may be
// hidden.
std::vector<std::size_t> password_positions(const std::vector<std::string>& words) {
  auto is_login = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w == "LOGIN";
  };
  const argparse::Parser& parser = the_parser();
  try {
    // This first parse names no hidden positions, but its message is discarded below, so a word it
    // quotes is not printed.
    const auto at = parser.parse(words).positional_at;
    if (at.size() > 2 && is_login(words[at[0]])) return {at[2]};
    return {};
  } catch (const argparse::ParseError&) {
  } catch (const argparse::EarlyExit&) {
  }
  auto plain = [](const std::string& w) { return w.empty() || w[0] != '-'; };
  const std::size_t n = words.size();
  // Without a LOGIN word, login ends at n and email at n + 1, and the result is empty.
  std::size_t login = 0;
  while (login < n && !(plain(words[login]) && is_login(words[login]))) ++login;
  std::size_t email = login + 1;
  while (email < n && !plain(words[email])) ++email;
  std::vector<std::size_t> out;
  // A word after the email is hidden unless it is an exact option word. For login -zz me pw -q the
  // unknown -zz stops the parse; login is 0, email moves on to 2, and only index 3 is returned, so
  // the message reads: unrecognized arguments: -zz me ********.
  for (std::size_t i = email + 1; i < n; ++i)
    if (!parser.knows(words[i])) out.push_back(i);
  return out;
}

namespace {

// The record of a parse, over base's defaults.
Args args_of(const argparse::Parsed& parsed, Args a) {
  a.input = parsed.positionals;
  // The flags map holds nothing but true, so a flag can switch a default on but not off.
  take(parsed.flags, "headerless", a.headerless);
  take(parsed.text, "target", a.target);
  take(parsed.text, "ignorecolumns", a.ignorecolumns);
  take(parsed.integer, "attributerank", a.attributerank);
  take(parsed.flags, "measureonly", a.measureonly);
  if (parsed.text.count("forcemodel")) a.forcemodel = parsed.text.at("forcemodel");
  take(parsed.flags, "riskoverfit", a.riskoverfit);
  take(parsed.integer, "forcesplit", a.forcesplit);
  take(parsed.real, "nsamples", a.nsamples);
  take(parsed.text, "ignorelabels", a.ignorelabels);
  take(parsed.text, "importantcolumns", a.importantcolumns);
  take(parsed.text, "output", a.output);
  // The count is added to the default, unlike the other fields, which are replaced.
  if (parsed.counts.count("verbosity")) a.verbosity += parsed.counts.at("verbosity");
  take(parsed.flags, "quiet", a.quiet);
  take(parsed.flags, "yes", a.yes);
  take(parsed.integer, "effort", a.effort);
  take(parsed.flags, "biasmeter", a.biasmeter);
  take(parsed.flags, "novalidation", a.novalidation);
  take(parsed.flags, "balance", a.balance);
  take(parsed.text, "optimize", a.optimize);
  take(parsed.flags, "nofun", a.nofun);
  take(parsed.flags, "modelonly", a.modelonly);
  if (parsed.text.count("json")) a.json = parsed.text.at("json");
  take(parsed.text, "language", a.language);
  take(parsed.text, "server", a.server);
  take(parsed.integer, "port", a.port);
  take(parsed.integer, "nclasses", a.nclasses);
  take(parsed.real, "stopat", a.stopat);
  take(parsed.flags, "onnx", a.onnx);
  take(parsed.flags, "cleanonly", a.cleanonly);
  take(parsed.text, "classmapping", a.classmapping);
  take(parsed.flags, "nopriming", a.nopriming);
  take(parsed.flags, "Wall", a.Wall);
  take(parsed.flags, "pedantic", a.pedantic);
  take(parsed.text, "magic", a.magic);
  take(parsed.flags, "runlocalonly", a.runlocalonly);
  return a;
}

}  // namespace

// Returns nothing both for a refused command line and for a help or version request; refusal is
// written only in the first case, so a caller that empties it beforehand can tell them apart. It
// starts from plain Args defaults, without the server and local lookups that quantor_argparse
// makes.
std::optional<Args> parse_silently(const std::vector<std::string>& words, std::string* refusal) {
  try {
    return args_of(the_parser().parse(words), Args{});
  } catch (const argparse::ParseError& e) {
    if (refusal) *refusal = e.what();
  } catch (const argparse::EarlyExit&) {
  }
  return std::nullopt;
}

// A help or version request prints to standard output and raises RunExit with 0; a refusal prints
// the usage and the message to standard error and raises it with 2. It returns only after a full
// parse.
Args quantor_argparse(const std::vector<std::string>& words) {
  const argparse::Parser& parser = the_parser();
  argparse::Parsed parsed;
  try {
    // The positions are worked out before this parse because a refusal's message is composed
    // inside it.
    parsed = parser.parse(words, password_positions(words));
  } catch (const argparse::EarlyExit& e) {
    std::cout << e.text << std::flush;
    throw support::RunExit(0);
  } catch (const argparse::ParseError& e) {
    std::cout << std::flush;
    std::cerr << parser.usage(argparse::help_width()) << "tessaro: error: " << e.what() << std::endl;
    throw support::RunExit(2);
  }
  Args base;
  // Set only after the parse, so help requests and refused command lines skip these calls. A
  // -server option overrides the server, and --runlocalonly can only turn the local setting on.
  base.server = velmora::meter::SERVER();
  base.runlocalonly = canLocal();
  return args_of(parsed, std::move(base));
}

}  // namespace tessaro::kiv
