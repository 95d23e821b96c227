/*
 * Holds a fixed table of command-line options and answers two questions about the words of a
 * command line: which glossary entry an option word has, and whether -rank is followed by a word
 * that starts with a digit. The table is built once, on first use, as a JSON object in which each
 * spelling of an option leads to its own copy of the same entry. get_parameter strips the hyphens
 * from a word and looks it up there, while decode_maybe_param works on the two words alone.
 */
#include "reporting/kiv_parameters.h"

#include <stdexcept>
#include <vector>

#include "core/logging.h"

namespace tessaro::reporting::kiv_parameters {

const char* const kLink = "https://docs.tessaro.dev/command-line-options";

namespace {

// One option before it is spread over its keys. The keys are what lookups match, whereas longname
// and shortname are only shown, and either may be empty when the option has a single spelling.
struct Row {
  std::vector<const char*> keys;
  const char* longname;
  const char* shortname;
  const char* is_simple;
  const char* desc;
};

Value build() {
  static const Row rows[] = {
      {{"help", "h"}, "help", "h", "yes", "show this help message and exit"},
      {{"output", "o"}, "output", "o", "no", "Output predictor filename."},
      {{"headerless"}, "", "headerless", "yes", "Headerless csv inputfile."},
      {{"classmapping", "cm"}, "classmapping", "cm", "no",
       "Manually map class labels to contiguous numeric range. Json format. Example: "
       "{\\\"F\\\":0,\\\"T\\\":1}"},
      {{"nclasses", "nc"}, "nclasses", "nc", "no",
       "Specify number of classes. Stop if not matched by input."},
      {{"language", "l"}, "language", "l", "no", "Predictor language - py, exe"},
      {{"target"}, "", "target", "no", "Specify target attribute (name or number)."},
      {{"nsamples"}, "", "nsamples", "no",
       "Work on n random samples (0 full dataset, default: 1000000). Balancing is not "
       "performed."},
      {{"ignorecolumns"}, "", "ignorecolumns", "no",
       "Comma-separated list of attributes to ignore (names or numbers)."},
      {{"ignorelabels"}, "", "ignorelabels", "no",
       "Comma-separated list of rows of classes to ignore."},
      {{"attributerank", "rank"}, "attributerank", "rank", "maybe",
       "Rank columns by significance, only process contributing attributes. If optional "
       "parameter n is given, force the use top n attributes."},
      {{"vv", "v"}, "vv", "v", "yes", "output level, repeat vv"},
      {{"quiet"}, "quiet", "", "yes", "Quiet operation."},
      {{"biasmeter"}, "", "biasmeter", "yes", "Measure bias (only NN)."},
      {{"measureonly"}, "", "measureonly", "yes", "Only output measurements, no compilation."},
      {{"json"}, "", "json", "no", "Output all measurement data in JSON format to filename."},
      {{"Wall"}, "", "Wall", "yes", "Display all warnings"},
      {{"pedantic"}, "", "pedantic", "yes", "Display all notes and warnings"},
      {{"nofun"}, "", "nofun", "yes", "Stop compilation if there are warnings."},
      {{"forcemodel", "f"}, "forcemodel", "f", "no", "Force model type: DT, NN, RF"},
      {{"effort", "e"}, "effort", "e", "no",
       "1=<effort<100. More careful model creation. Default: 1"},
      {{"optimize", "O"}, "optimize", "O", "no", "Optimize"},
      {{"yes"}, "yes", "", "yes", "No interaction. Default to yes for all questions."},
      {{"stopat"}, "", "stopat", "no", "Stop when percentage goal has been reached. Default: 100"},
      {{"modelonly"}, "", "modelonly", "yes",
       "Output model only in ONNX file format. No predictor."},
      {{"riskoverfit"}, "", "riskoverfit", "yes",
       "Prioritize validation accuracy over generalization. Default: Prioritize "
       "generalization over accuracy."},
      {{"nopriming"}, "", "nopriming", "yes", "Do not prime the model."},
      {{"novalidation"}, "", "novalidation", "yes",
       "Do not measure validation scores for created predictor."},
      {{"balance"}, "", "balance", "yes", "Treat classes as if they were balanced."},
      {{"important_columns"}, "", "important_columns", "yes", "specify important columns"},
      {{"runlocalonly"}, "runlocalonly", "", "no",
       "Keep all data local and do not use cloud service."},
      {{"server"}, "", "server", "no", ""},
      {{"port"}, "", "port", "no", ""},
      {{"magic"}, "", "magic", "yes", ""},
      {{"cleanonly"}, "", "cleanonly", "yes", ""},
  };
  // An ordered object keeps the entries in the order of the rows. Keys are case-sensitive, so "o"
  // (output) and "O" (optimize) stay separate entries.
  Value table = Value::object();
  for (const Row& r : rows) {
    // Each inner pair starts with a string, which is why the JSON library builds an object here
    // and not an array of arrays.
    Value entry = {{"longname", r.longname},
                   {"shortname", r.shortname},
                   {"is_simple", r.is_simple},
                   {"desc", r.desc},
                   {"link", kLink}};
    // Assignment replaces an earlier entry without notice, so a key must not appear in two rows.
    // The row with "help" and "h" yields two equal entries.
    for (const char* key : r.keys) table[key] = entry;
  }
  return table;
}

}  // namespace

const Value& parameters() {
  // Initialisation of a local static runs once even when several threads arrive together, and the
  // returned reference stays valid until the program's static objects are destroyed.
  static const Value table = build();
  return table;
}

Value get_parameter(const Value& parameter1) {
  // A value that is not text is a caller's error and throws, unlike a word that merely is no
  // option, which gives null.
  if (!parameter1.is_string())
    throw std::invalid_argument("get_parameter needs a command word (text)");
  const std::string& word = parameter1.get_ref<const std::string&>();
  if (word.empty() || word[0] != '-') {
    TESSARO_LOG("reporting.reporting", core::logging::DEBUG, word + " is not a parameter");
    return nullptr;
  }
  // Drops however many hyphens lead the word: "-h" and "--h" both become "h". A word made only of
  // hyphens becomes the empty key, which no row has, so it ends as null.
  std::string key = word.substr(word.find_first_not_of('-') == std::string::npos
                                    ? word.size()
                                    : word.find_first_not_of('-'));
  const Value& table = parameters();
  auto it = table.find(key);
  return it == table.end() ? Value(nullptr) : *it;
}

bool decode_maybe_param(const Value& parameter1, const Value& parameter2) {
  // The comparison is with the exact spelling, so "--rank" and "-attributerank" give true whatever
  // follows them.
  if (parameter1 != "-rank") return true;
  if (!parameter2.is_string() || parameter2.get_ref<const std::string&>().empty()) return true;
  char first = parameter2.get_ref<const std::string&>()[0];
  // Only the first character counts: "-rank" with "5" or "5abc" gives false, with "data.csv" or
  // "-5" true.
  return !(first >= '0' && first <= '9');
}

}  // namespace tessaro::reporting::kiv_parameters
