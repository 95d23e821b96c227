// The run of the driver, step by step. One Run holds the values the steps
// hand on to each other, so each step is a member that reads and writes
// them.
#pragma once
#include <nlohmann/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/args.h"
#include "reporting/reporting.h"
#include "prep/cleaning.h"
#include "prep/utils.h"
#include "support/fs.h"

namespace tessaro::kiv {

using Value = nlohmann::ordered_json;

struct Run {
  explicit Run(std::vector<std::string> argv) : argv(std::move(argv)) {}

  int main();

  // Steps, in the order of a run.
  void start();
  void name_downloads();
  void session_setup();
  void check_working_folder();
  void local_session();
  void cloud_session();
  void account_command(const std::string& word);
  void on_account(const char* way, const std::function<void()>& step);
  void output_name();
  void acquire_inputs();
  void select_columns();
  void clean();
  void apply_manual_mapping();
  void cleanonly_and_model_kind();
  void guarded_region();
  void rank_attributes();
  void split_and_measure();
  void build_model();

  // The input column number of each attribute of the model, in the order of
  // the table it is trained on: the columns the cleaner kept, less those
  // ranking rejected, the forced ones (-usecolumns) last.
  std::vector<long long> model_columns() const;
  // The input column a column word of an option names (a header name, or a
  // number for a headerless table); -1 for none.
  long long column_of(const std::string& word) const;
  // The model kind the run builds: -f's, else the default.
  std::string model_kind() const;

  [[noreturn]] void fail(int code, const std::string& message);

  std::vector<std::string> argv;  // the whole argument vector
  std::vector<std::string> args;  // the words after the program name
  Args a;
  reporting::Reporting reporting;
  int warnings = 0;

  Value remapping = Value::object();
  std::vector<std::string> igncol, inputfiles, ignorelabels;
  std::string outputfile, inputfile;
  // The name each URL among the inputs offers for its download, where it
  // could be had (name_downloads).
  std::vector<std::optional<std::string>> offered;
  // The run's own folder for the copies of inputs that can be read only
  // once and for the merged table; made when first needed and removed with
  // all it holds on every way out of the run.
  std::unique_ptr<support::fs::ScratchDir> scratch_folder;
  const std::string& scratch();
  // Each copy of an input that could be read only once: the input's name.
  std::map<std::string, std::string> copies;
  // A table the run made from others (the merged inputs, the sample) and
  // where each of its records came from.
  struct MadeTable {
    std::string path;
    std::vector<std::string> sources;
    velmora::utils::RowOrigins origins;
  };
  std::vector<MadeTable> made_tables;
  // A text for the user (a failure, a file name) with every copy named as
  // the input it was read from, and a row of a table the run made ("row 93
  // of '<merged table>'") as the row of the user's table it came from.
  std::string as_given(std::string text) const;
  // The user's table, as given, and its own record number for record
  // `record` of `table`.
  std::pair<std::string, long long> origin(std::string table, long long record) const;
  // A table's header row, read as a single input's is; a table that holds
  // none, or cannot be read, ends the run with its code.
  std::vector<std::string> header_of(const std::string& table);
  std::vector<std::string> csv_header;
  long long target_column = -1;
  std::string target;
  bool subsampled = false;
  velmora::cleaning::CleanResult cleaned;
  std::vector<std::string> header;
  std::string classmap = "{}";
  std::string algorithm;
  std::vector<long long> col_idxs_to_keep;
  Value attribute_rank;
  long long numseeds = 1;
};

// Records how long a step took, in seconds, under the run report's
// "timings" (read by the driver benchmark).
class StepTimer {
 public:
  explicit StepTimer(std::string step);
  ~StepTimer();

 private:
  std::string step_;
  double start_;
};

// True for an existing file or folder (links followed).
bool path_exists(const std::string& path);

// Whole number of a column word ("3", " 3 ").
std::optional<long long> column_number(const std::string& word);

// What the first line of a table that reads as one column holds in place
// of commas: ";" or a tab; empty for any other table.
std::string one_column_separator(const std::string& table);

}  // namespace tessaro::kiv
