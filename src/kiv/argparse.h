// A small command-line parser with the reading rules users of the program
// know: unique-prefix abbreviations (hidden words included), values joined
// to one-letter options (-fNN) or given after "=", combined one-letter flags
// (-vq), an optional value (-rank [N]), counting options, "--" ending the
// options, titled groups and hidden entries in a help printed as written.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::kiv::argparse {

// What a message shows in place of a hidden word.
constexpr const char* HIDDEN_WORD = "********";

enum class Kind { Flag, Count, Text, Int, Real, OptionalInt, Help, Version };

struct Option {
  std::vector<std::string> words;  // empty for the positional
  std::string dest;                // field name; also the value name in capitals
  Kind kind = Kind::Flag;
  std::string group;
  std::string help;
  bool hidden = false;
};

struct Group {
  std::string name;
  std::string title;  // empty: never shown
};

// What the parse found: per field, the texts given (in order) or the count.
struct Parsed {
  std::vector<std::string> positionals;
  std::vector<std::size_t> positional_at;  // where each positional stood in the words
  std::map<std::string, std::string> text;      // last value wins
  std::map<std::string, long long> integer;
  std::map<std::string, double> real;
  std::map<std::string, long long> counts;      // occurrences of counting options
  std::map<std::string, bool> flags;
};

// A refused command line: the message printed after "prog: error: ".
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// -h or -version reached: the text to print on standard output.
struct EarlyExit {
  std::string text;
};

class Parser {
 public:
  Parser(std::string prog, std::string description, std::string epilog)
      : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {}
  void add_group(const std::string& name, const std::string& title) { groups_.push_back({name, title}); }
  void add(Option option) { options_.push_back(std::move(option)); }
  void set_version_text(std::string text) { version_ = std::move(text); }

  // Throws ParseError or EarlyExit. A message that quotes a word at one of
  // the `hidden` positions (a password) shows HIDDEN_WORD in its place.
  Parsed parse(const std::vector<std::string>& words, const std::vector<std::size_t>& hidden = {}) const;
  // Whether `word` is one of the table's option words, as written.
  bool knows(const std::string& word) const { return find_exact(word) != nullptr; }
  std::string usage(int width) const;
  std::string help(int width) const;

 private:
  struct Match {
    const Option* option = nullptr;
    std::string word;                    // the option word it stands for
    std::optional<std::string> joined;   // value joined to the word
  };
  // `shown` stands for `arg` in messages.
  std::optional<Match> classify(const std::string& arg, const std::string& shown) const;
  const Option* find_exact(const std::string& word) const;
  std::string name_of(const Option& o) const;
  std::string invocation(const Option& o) const;

  std::string prog_, description_, epilog_, version_;
  std::vector<Group> groups_;
  std::vector<Option> options_;
};

// Python int() and float() of a word.
std::optional<long long> to_int(const std::string& word);
std::optional<double> to_real(const std::string& word);

// Terminal width as the usage wrapping sees it (COLUMNS, the terminal, 80) less 2.
int help_width();

}  // namespace tessaro::kiv::argparse
