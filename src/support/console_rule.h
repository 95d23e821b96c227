// The console never writes into a file the program reads or writes: a
// standard stream appended to its input table (or to the file standard
// input reads, or to an output such as the default a.py) would put the
// program's text (help, usage, a refused option, a warning, a question)
// into that file before it is read or after it is written. Only the files
// the program will read and write count, as a silent parse of its command
// line names them: a word that merely names a file (an option's value, a
// log the shell made for the run) is no such file.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tessaro::support::console_rule {

// The files a command line has the program read and write, default names
// included. Standard input counts as read by every program.
struct Files {
  std::vector<std::string> inputs, outputs;
  // Set for a line the parser refuses or answers with its help, where the
  // files are only the line's words (words_as_files): nothing says which
  // of them the program would read.
  bool words_only = false;
  std::string refusal;  // the parser's own reason for refusing the line
};

// A file the program reads when it is there and then writes (a model state
// it updates), as a command declares it.
Files updated(const std::string& path);

// The files of a command line the program's parser refuses (for the reason
// refusal) or answers with its help: every word that is no option word and
// no name of a console stream may be one of its files.
Files words_as_files(const std::vector<std::string>& words, const std::string& refusal = "");

// A console stream that is one of the program's files, or an input that is
// one of the console streams.
struct Clash {
  enum class Kind { reads, writes, standard_input, input_is_console, named };
  int fd = 1;          // 1 or 2
  std::string stream;  // "standard output", "standard error"
  std::string file;    // the name as the command line (or its default) gives it
  Kind kind = Kind::reads;
  std::string refusal;  // the parser's reason, when it refused the line
};

std::vector<Clash> clashes(const Files& files);

// Points each clashing stream at /dev/null: it takes nothing from here on.
void silence(const std::vector<Clash>& found);

// "will not write standard output: it is the same file as a.csv, which the
// run reads" (or "…writes", or "…as the file standard input reads", or, for
// a word of a line the parser refuses or answers with help, "…, named on
// the command line"), or "will not read /dev/stdout: it is the same file as
// standard output"; for a refused line, then "; the command line itself is
// refused: " and the parser's reason.
std::string describe(const Clash& c);

// At the start of main, before the program's first byte to either stream.
// Answers true when the program may go on. Else every clashing stream
// takes nothing from here on (it is pointed at /dev/null), and line(the
// first clash) is said on the other stream when that one is no clash: the
// caller then ends with its refusal status.
bool allows(const Files& files, const std::function<std::string(const Clash&)>& line);

// The usual line: "<program>: error: " and describe(c).
std::string plain_line(const std::string& program, const Clash& c);

}  // namespace tessaro::support::console_rule
