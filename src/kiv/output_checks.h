// The files a run will write, checked before any work: none of them may be
// one of its inputs or another of its outputs, and each must be writable
// where it was asked for. Nothing is opened for writing here.
#pragma once
#include <string>
#include <vector>

#include "kiv/args.h"
#include "support/console_rule.h"

namespace tessaro::kiv {

struct OutputNames {
  std::string outputfile;  // the predictor program, or the ONNX graph
  std::string output;      // the name the run report records (the executable with -l exe)
};

// The result's file names for these options, as the output step settles them.
OutputNames output_names(const Args& a);

// Ends the run (log.critical and RunExit) when an output is the same file
// as an input or as another output, or when a file the run writes (other than
// the JSON report, which set_json_out checks) cannot be made where it was
// asked for. Session commands in place of an input are left alone.
void check_output_files(const Args& a);

// Ends the run like check_output_files (46, naming both) when the name a
// download gets, or for a ".gz" its unpacked name, is the same file as an
// input, an output or one of the earlier downloads: the download would
// replace it, or be replaced by it, after it was read.
void check_download_name(const Args& a, const std::string& fname, const std::vector<std::string>& earlier);

// Ends the run as the console check at its start would (46, its line) when
// the name a download gets, or for a ".gz" its unpacked name, is the file a
// console stream writes into: known only once the server offers it, it is
// judged then, before a byte is written. The clashing streams take nothing
// more, and the line goes where it can still be read.
void check_download_console(const std::string& fname);

// The line that refuses a console stream that is one of the run's files.
std::string console_clash_line(const support::console_rule::Clash& c);

// The files the command line has the run read and write (inputs, the
// predictor or its default a.py, the clean outputs, an unpacked input, the
// JSON report), from a silent parse; every word that is no option word for
// a line the parser refuses. For the console rule at the program's start.
support::console_rule::Files console_files(const std::vector<std::string>& words);

// Ends the run for an output that cannot be written, with 61 (no
// permission), 62 (a folder) or 63 (any other reason, the errno text unless
// a reason is given), in a line that names the file.
[[noreturn]] void refuse_unwritable(const std::string& path, int err, const std::string& reason = "");
// That code and line.
struct Unwritable {
  int code;
  std::string message;
};
Unwritable unwritable(const std::string& path, int err, const std::string& reason = "");

}  // namespace tessaro::kiv
