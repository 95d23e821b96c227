// The driver's model build: the builder of the chosen kind runs in the
// backend, followed by rigor runs when the effort asks for them.
#pragma once
#include <string>

namespace tessaro::reporting {
class Reporting;
}

namespace tessaro::kiv::build_step {

struct BuildOptions {
  std::string algorithm;  // "DT", "RF" or "NN"
  bool onnx = false;
  bool nopriming = false;
  long long effort = 1;
  long long verbosity = 1;
  long long forcesplit = -1;
  double stopat = 100.0;       // percent
  long long n_instances = 0;   // rows of the clean table
  std::string cleanfile;       // the clean table's scratch name
  // Networks only.
  bool balance = false;
  long long optimize = -1;     // the favoured class, -1 for all
  long long numseeds = 1;
  std::string outputfile;      // the ONNX graph's name
  const reporting::Reporting* reporting = nullptr;  // prints the predictor section on the early ends
};

// Builds the model in the backend folder. -onnx with "DT" or "RF" records
// the refusal and throws support::RunExit{52 / 65}. A network is grown, then
// primed; with -onnx it is written as an ONNX graph and with -nopriming
// nothing more is made: both end the run normally
// (support::RunExit::without_code()). Facade failures pass on.
void build_model(const BuildOptions& options);

}  // namespace tessaro::kiv::build_step
