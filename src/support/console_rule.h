// The console never writes into a file the program reads or writes: a
// standard stream appended to a table named on the command line (or to the
// file standard input reads) would put the program's text (help, usage, a
// refused option, a warning) into that file before it is read.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tessaro::support::console_rule {

// A console stream that is one of the files the command line names.
struct Clash {
  int fd = 1;          // 1 or 2
  std::string stream;  // "standard output", "standard error"
  std::string file;    // the word naming it; empty: the file standard input reads
};

// The console streams that are regular files named by a word of the command
// line (a whole word, or the value of an option word: after its "=", or
// after a one-letter option's two characters) or read as standard input.
// Every word is looked at, before anyone knows which of them are files, so
// the rule holds at every stage from the first byte on. A name of the
// console stream itself ("/dev/stdout", "/dev/fd/2") is no such file.
std::vector<Clash> clashes(const std::vector<std::string>& words);

// "will not write standard output: it is the same file as a.csv, which the
// command line names" (or "…as the file standard input reads").
std::string describe(const Clash& c);

// At the start of main, before the program's first byte to either stream.
// Answers true when the program may go on. Else every clashing stream
// takes nothing from here on (it is pointed at /dev/null), and line(the
// first clash) is said on the other stream when that one is no clash: the
// caller then ends with its refusal status.
bool allows(const std::vector<std::string>& words, const std::function<std::string(const Clash&)>& line);

// The usual line: "<program>: error: " and describe(c).
std::string plain_line(const std::string& program, const Clash& c);

}  // namespace tessaro::support::console_rule
