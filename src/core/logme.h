// The backend tools' logging kit: their logging set-up from KIVDEBUG, the
// failure report of a tool's failure branch, an extra console output and a
// plain line on standard error.
#pragma once
#include <string>

namespace tessaro::core::logme {

// KIVDEBUG in upper case, "ERROR" when unset.
std::string LOGLEVEL();

// The tools' one-time set-up ("LEVEL:logger:text" on standard error at
// LOGLEVEL). Changes nothing when the process's logging is already set up
// (as in the driver's process). A value that names no level throws
// std::invalid_argument("Unknown level: 'X'"); NONE switches logging off.
void configure_from_env();

// Adds a console output on standard error: info and up when verbose, error
// and up otherwise. logfile: the file the one-time set-up would append to.
void logme(bool verbose, const std::string& logfile = "");

void eprint(const std::string& text);

// A tool's section heading in the log: a row of 100 '#', the text indented
// by 50 spaces, another row, each at info level on the given logger.
void banner(const std::string& text, const char* logger = "root");

// Call inside a catch block (through TESSARO_PRINT_EXCEPTION): logs where the
// failure arose (see throw_trace.h) and its trace, at info level on root.
void printException(const char* file, int line);

}  // namespace tessaro::core::logme

#define TESSARO_PRINT_EXCEPTION() ::tessaro::core::logme::printException(__FILE__, __LINE__)
