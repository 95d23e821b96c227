// The files a run will write, checked before any work: none of them may be
// one of its inputs or another of its outputs, and each must be writable
// where it was asked for. Nothing is opened for writing here.
#pragma once
#include <string>

#include "kiv/args.h"

namespace tessaro::kiv {

struct OutputNames {
  std::string outputfile;  // the predictor program, or the ONNX graph
  std::string output;      // the name the run report records (the executable with -l exe)
};

// The result's file names for these options, as the output step settles them.
OutputNames output_names(const Args& a);

// Ends the run (log.critical and RunExit) when an output is the same file as
// an input or as another output, or when a file the run writes (other than
// the JSON report, which set_json_out checks) cannot be made where it was
// asked for. Session commands in place of an input are left alone.
void check_output_files(const Args& a);

}  // namespace tessaro::kiv
