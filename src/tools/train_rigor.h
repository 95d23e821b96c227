// The rigor runner: builds the model kind of the pre-rigor build again on
// reshuffled re-splits of the clean table, through the same tools started
// as nested jobs, and keeps the model state (and data files) of the best
// build, scored by training and validation accuracy weighed by the split.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "core/vlmstate.h"

namespace tessaro::tools::train_rigor {

using core::vlmstate::Value;

// The classes a threshold classifier gives rows (attribute columns only):
// a row's energy (its sum, in extended precision) falls in the band above
// the last cut strictly below it; bands alternate from start_label for two
// classes and take leaf_labels otherwise; energies at or below the lowest
// cut take default_label. Throws std::runtime_error when the tables are
// not there or name no class for a band.
std::vector<double> dt_classify(const Eigen::Ref<const Eigen::MatrixXd>& rows, const Value& energy_thresholds,
                                const Value& start_label, const Value& default_label, int64_t n_classes,
                                const Value& leaf_labels);

// Copies the state stored at vlmpath to filename (its recorded file name
// becomes filename) and answers the copy. Throws std::invalid_argument
// ("Could not find VLMState.") when vlmpath does not exist.
core::vlmstate::VLMModel update_filename(const std::string& vlmpath, const std::string& filename);

// What the rebuilds take from the rigor command's options.
struct RebuildOptions {
  std::string backend_dir = "~/quantor/backend/";  // prefix of every tool word
  long long optimize_for_class = -1;               // network priming's favoured class
  bool balance = false;                            // network growth and priming
};

// One rebuild of each kind from a run's model path and tables, through the
// bound tool launcher (tools/launcher.h); each returns when its last tool
// has ended, however it ended. When the calling job was asked to stop
// meanwhile, they throw support::interrupt::Stopped instead of returning.
void build_dt(const RebuildOptions& o, const std::string& modelfile, const std::string& trainfile,
              const std::string& valfile);
void build_rf(const RebuildOptions& o, const std::string& modelfile, const std::string& trainfile,
              const std::string& valfile);
void build_nn(const RebuildOptions& o, const std::string& modelfile, const std::string& trainfile,
              const std::string& valfile);

// train_rigor MODELFILE CLEANFILE [-num_seeds N] [-backend_dir D] [-w_rand]
// [-w_zip] [-optimize_for_class K] [-balance] [-forcesplit P]. The state
// beside MODELFILE (its name less three characters, then ".vlm") is the
// pre-rigor build; CLEANFILE's folder is the working folder. A bad command
// line (-num_seeds below 1 included) ends with ToolExit{2}; any other
// failure puts the best state so far back in place and ends with
// ToolExit{-1}. A stop request (tools/launcher.h) ends the runs after the
// tool that is running, keeping the best so far.
void run(const std::vector<std::string>& args);

}  // namespace tessaro::tools::train_rigor
