// The driver's model build: the builder of the chosen kind runs in the
// backend, followed by rigor runs when the effort asks for them.
#pragma once
#include <string>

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
};

// Builds the model in the backend folder. -onnx with "DT" or "RF" records
// the refusal and throws support::RunExit{52 / 65}; "NN" throws
// std::runtime_error (networks are built elsewhere). Facade failures pass on.
void build_model(const BuildOptions& options);

}  // namespace tessaro::kiv::build_step
