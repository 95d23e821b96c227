// One network build as the autosizing_thermal_NN command runs it: the
// tables are kept as "_unchanged.csv" copies, preprocessed and written back
// over the inputs, optionally balanced; a network is grown under the
// capacity bound measured on the training table, saved as the network
// file, and the model state beside it is saved.
#pragma once
#include <cstdint>
#include <string>

#include "network/perceptron.h"
#include "support/console_rule.h"

namespace tessaro::network {

struct BuildArgs {
  std::string modelfile, trainingfile, valfile;
  bool stop_cond = false, verbose = false, balance = false;
};

// Throws on every failure; files written before the failure stay.
void build(const BuildArgs& args);

// The files a build derives from its arguments rather than takes from
// them: the model state beside the network file (read when it is there,
// then written) and the two "_unchanged.csv" copies.
support::console_rule::Files derived_files(const BuildArgs& args);

// A numeric table without a header, and its text form: the shortest
// decimal text of each number (1.0, 1e-05), one row per line.
Table read_table(const std::string& path);
void write_table(const std::string& path, const Table& t);

// The number of distinct class indices (each truncated) in the last column.
int64_t class_count(const Table& t);

// The wall clock in seconds since the epoch (what build times are measured by).
double now_seconds();

// path without its last four characters, then "_unchanged.csv".
std::string unchanged_copy_name(const std::string& path);

// "{d}d {h}h {m}m {s}s" of a duration in seconds, each part rounded half
// to even.
std::string dhms(double seconds);

}  // namespace tessaro::network
