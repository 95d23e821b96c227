// The driver's predictor steps: the model facts become the predictor values,
// the program is written (validated by the system meter in between), and the
// bias measurement and executable packaging follow.
//
// Every text from the user's table or command line reaches the program only
// through the template's literal escaping; the three pieces of ready-made
// program text (header comment, report block, forest tables) are built or
// checked here before rendering.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessaro::kiv::predictor_step {

using Value = nlohmann::ordered_json;

// What the run knows when it assembles the predictor values.
struct RunFacts {
  std::string algorithm;                  // "DT", "RF" or "NN"
  std::vector<std::string> inputs;        // input names as typed
  Value remapping = Value::object();      // class label -> index from cleaning
  std::string classmapping = "{}";        // the -cm text
  std::vector<std::string> ignorelabels;  // classes left out
  std::vector<std::string> igncol;        // ignored columns (names, or numbers as text)
  std::string target;                     // the -target text, "" when none
  long long target_column = -1;
  std::vector<long long> model_columns;   // input columns of the model's attributes
  bool headerless = false;
  std::vector<std::string> csv_header;    // header words, or "0".."n-1"
  long long n_attrs = 0, n_classes = 0;
  std::string ignorecolumns_option;       // the -ignorecolumns text
  std::string ignorelabels_option;        // the ignore-classes text
  long long attributerank = -1;
};

struct Positions {
  std::vector<long long> ignoreidxs, importantidxs;
  std::vector<std::string> importantcolumns;  // header tables only
};

// Column positions the program needs: the dropped columns (every column
// that is neither the target nor the model's, by position and each once),
// and the model's columns in the model's order, counted in a row without
// its target.
// Throws std::invalid_argument for a column word of a headerless table that
// is not a number.
Positions column_positions(const RunFacts& facts);

// The model facts text as the model-info tool prints it. Parsed as a literal
// (both quote kinds, nothing evaluated); throws std::invalid_argument.
Value parse_model_info(const std::string& text);

// The 39 predictor values, in order. The target is kept as its plain name:
// the template writes it as an escaped literal. Throws std::runtime_error
// for model facts that lack a key or hold a forest table that is not a
// table of numbers.
Value predictor_vars(const RunFacts& facts, const Value& model_info);

// Fetches the model facts in the "Compiling predictor..." spinner and
// assembles the values. A backend failure record prints "An exception of
// type X occured." and throws support::RunExit{1}.
Value model_facts_step(const RunFacts& facts, long long verbosity);

// Text made safe as program source: every line a comment line / one
// documentation block whose value is the text. Invalid UTF-8 and control
// characters cannot break out of either.
std::string comment_lines(const std::string& text);
std::string docstring_block(const std::string& text);

// Renders the program, with one line break at its end, writes it as an
// output the user named (support::fs::write_output) and returns its text.
// An output for a device, a pipe or one of the run's descriptors waits
// while a JSON report is to be written to a file: write_waiting_predictor
// fills it once the report is in place.
std::string write_predictor(const std::string& path, const Value& vars);
bool predictor_waits();
// After the run report: writes the predictor that waited for it. Answers 0,
// or, for a stop or a failed write, the status the run ends with, its line
// said, naming the report as in place.
int write_waiting_predictor();

struct ValidationFacts {
  bool novalidation = false;
  std::string outputfile;
  long long verbosity = 1;
  long long optimize = -1;
  std::string classmap = "{}";
  long long n_classes = 0;
  // The input column number of each attribute the model was built on, in
  // the model's order.
  std::vector<long long> model_columns;
};

// The class labels in class-index order (the confusion-matrix labels).
Value class_labels(const std::string& classmap, long long n_classes);
// Fills in the system meter's reply: labels, system type, times and the
// forest ranking in the input table's column numbers.
void complete_system_meter(Value& reply, const ValidationFacts& facts, double start_time, double end_time);

// Decodes the system meter's reply and records it under "system_meter";
// a reply that is not a JSON object ends the run with exit code 75 and a
// message that carries `why`, the meter's own reason when it failed.
void record_system_meter(const std::string& reply, const ValidationFacts& facts, double start_time,
                         const std::string& why = "");

// Writes the validation copy, runs the system meter on it, records its
// result and writes the final program to facts.outputfile (or, with
// novalidation, writes the final program at once). Returns the final
// program's text.
std::string write_and_validate(Value& vars, const ValidationFacts& facts);

// The packager's argument list for -l exe.
std::vector<std::string> packager_arguments(const std::string& output, const std::string& outputfile,
                                            const std::string& builddir);

// -biasmeter and -l exe after the program is written. Both read the
// program from outputfile, or, when that is no file to read back (a pipe,
// a device, the run's own standard output), from a scratch copy of program.
void bias_and_package(bool biasmeter, const std::string& language, const std::string& output,
                      const std::string& outputfile, const std::string& program, long long verbosity);

}  // namespace tessaro::kiv::predictor_step
