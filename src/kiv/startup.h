// The driver's process-wide state, fixed once at start-up: the default model
// kind, the accepted backend versions, the effort bound, the time stamp of
// the scratch names, and the values the driver sets for the front end's
// services (start time, command words, the saved standard output).
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace tessaro::kiv {

extern std::string DEFAULTMODEL;
constexpr double MAXVERSION = 1.0;
constexpr double MINVERSION = 0.991;
constexpr int MAXEFFORT = 100;

// Names of the run's scratch clean table and scratch predictor in the
// current folder; empty until the driver makes the file (stamped_scratch), so
// nothing that is not ours is ever removed under these names.
extern std::string cleanfile;
extern std::string stubfile;
// Seconds since the epoch when the options had been checked.
extern double starttime;
// The command words with the program word replaced by "tessaro".
extern std::vector<std::string> sysargs;
// The predictor section kept after validation.
extern std::string systemmeter;

// Twelve digits of the local time of day at start-up: HHMMSS and microseconds.
const std::string& stamp();

// Creates a new, empty, private file in the current folder named
// prefix + stamp + suffix, created exclusively (a name already taken gets a
// fresh stamp), so a user's file is never taken over; answers its name.
// The file is on the process's list of scratch (support::fs), which every
// ending empties.
std::string stamped_scratch(const std::string& prefix, const std::string& suffix);

// Start-up of the driver's process: the scratch-name stamp, the python3
// probe (a warning in the run report when python3 cannot list its module
// path) and the default model kind. Never ends the run.
void startup();

// The process's standard output as it was when the driver started, which
// tools running in-process cannot swap away; the spinner writes there.
std::ostream& sysstdout();
void save_sysstdout();
bool sysstdout_is_terminal();

}  // namespace tessaro::kiv
