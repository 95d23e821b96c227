// The command-line parsers on command words cut at NUL bytes: the tools'
// option parser, the one of `tessaro` and the one of `tessaro-report`. The
// password of a LOGIN command never shows in what `tessaro` prints.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "fuzz_input.h"
#include "kiv/argparse.h"
#include "kiv/args.h"
#include "reporting/report_args.h"
#include "support/exits.h"
#include "support/options.h"

namespace opt = tessaro::support::options;

namespace {

void tools_parser(const std::vector<std::string>& words) {
  opt::Parser p("fuzz", "option parser under fuzzing");
  p.add({"inputfile", true, false, "", "input"});
  p.add({"json", false, false, "", "JSON output"});
  p.add({"k", true, false, "3", "a count"});
  p.add({"stopat", true, false, "1.0", "a real"});
  p.add_positional("FILE", "a file", false);
  try {
    p.parse(words);
    (void)p.get("inputfile");
    (void)p.has("json");
    (void)p.get_int("k");
    (void)p.get_double("stopat");
  } catch (const tessaro::support::ToolExit&) {
  }
}

// Whether `text` is made of `parts` joined by single blanks, as the error
// line joins the words it quotes.
bool joined_from(const std::string& text, const std::vector<std::string>& parts) {
  // from[i]: text[i..] is such a join.
  std::vector<char> from(text.size() + 1, 0);
  for (std::size_t i = text.size() + 1; i-- > 0;)
    for (const auto& part : parts) {
      const std::size_t end = i + part.size();
      if (end > text.size() || text.compare(i, part.size(), part) != 0) continue;
      if (end == text.size() || (text[end] == ' ' && from[end + 1])) {
        from[i] = 1;
        break;
      }
    }
  return from[0];
}

// Whether the quoted part of the error line shows the hidden word at `at`:
// it is made of what the message shows for each word (the word as typed, or
// the mask for a hidden one) only when the hidden word as typed is one of
// the parts. A hidden word that merely matches across shown words (say an
// empty word, a blank and the next word) shows nothing.
bool shows(const std::string& typed, const std::vector<std::string>& words, const std::vector<std::size_t>& hidden,
           std::size_t at) {
  if (typed.empty()) return false;
  std::vector<std::string> parts = words;
  for (std::size_t h : hidden) parts[h] = tessaro::kiv::argparse::HIDDEN_WORD;
  if (joined_from(typed, parts)) return false;
  parts.push_back(words[at]);
  return joined_from(typed, parts);
}

// What the error message quotes as the user typed it: the unrecognized
// words, the ambiguous word, or the quoted value that ends it. Option names
// and the message's own words lie outside. The message runs to the end of
// what was written but for its closing line break: a word shown as typed may
// hold line breaks of its own.
std::string typed_part(const std::string& err) {
  const std::string mark = "tessaro: error: ";
  const auto at = err.find(mark);
  if (at == std::string::npos) return "";
  std::string message = err.substr(at + mark.size());
  if (!message.empty() && message.back() == '\n') message.pop_back();
  const std::string unrecognized = "unrecognized arguments: ", ambiguous = "ambiguous option: ";
  if (message.rfind(unrecognized, 0) == 0) return message.substr(unrecognized.size());
  if (message.rfind(ambiguous, 0) == 0)
    return message.substr(ambiguous.size(), message.rfind(" could match ") - ambiguous.size());
  // "argument NAME: ...: 'VALUE'": no quote comes before the value's.
  const auto q = message.find_first_of("'\"");
  if (q != std::string::npos && message.size() >= q + 2) return message.substr(q + 1, message.size() - q - 2);
  return "";
}

// A hidden word that the messages could hold for another reason (a part of
// the usage, of a fixed phrase or of a word shown as typed) proves nothing.
bool telling(const std::string& word, const std::vector<std::string>& words,
             const std::vector<std::size_t>& hidden) {
  static const std::string fixed = tessaro::kiv::usage_text() +
                                   " unrecognized arguments: ambiguous option: could match argument invalid int "
                                   "value: invalid float value: ignored explicit argument expected one argument "
                                   "the following arguments are required: input tessaro: error: ********";
  if (word.empty() || fixed.find(word) != std::string::npos) return false;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (std::find(hidden.begin(), hidden.end(), i) == hidden.end() && words[i].find(word) != std::string::npos)
      return false;
  return true;
}

void tessaro_parser(const std::vector<std::string>& words, std::ostringstream& err) {
  err.str("");
  try {
    (void)tessaro::kiv::quantor_argparse(words);
  } catch (const tessaro::support::RunExit&) {
  }
  const auto hidden = tessaro::kiv::password_positions(words);
  for (std::size_t at : hidden)
    if (telling(words[at], words, hidden) && shows(typed_part(err.str()), words, hidden, at)) std::abort();
}

void report_parser(const std::vector<std::string>& words) {
  try {
    (void)tessaro::reporting::generate_report::parse_args(words);
  } catch (const tessaro::reporting::generate_report::UsageError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream out, err;
  static bool quiet = [] {
    std::cout.rdbuf(out.rdbuf());
    std::cerr.rdbuf(err.rdbuf());
    return true;
  }();
  (void)quiet;
  out.str("");
  const auto words = tessaro::fuzz::split(tessaro::fuzz::text_of(data, size), 64);
  tools_parser(words);
  tessaro_parser(words, err);
  report_parser(words);
  return 0;
}
