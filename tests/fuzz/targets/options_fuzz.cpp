// The command-line parsers on command words cut at NUL bytes: the tools'
// option parser, the one of `tessaro` and the one of `tessaro-report`. The
// password of a LOGIN command never shows in what `tessaro` prints.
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

// What `tessaro` prints for these words.
std::string messages_for(const std::vector<std::string>& words, std::ostringstream& err) {
  err.str("");
  try {
    (void)tessaro::kiv::quantor_argparse(words);
  } catch (const tessaro::support::RunExit&) {
  }
  return err.str();
}

std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The parser shows a hidden word by its place, as the mask, never by its
// text: so the messages for the words as typed hold a hidden word no more
// often than those for the same words with every hidden word masked. Where
// they do, the password showed (its text may well occur for other reasons,
// inside a shown word or where shown words are joined by blanks).
void tessaro_parser(const std::vector<std::string>& words, std::ostringstream& err) {
  const std::string shown = messages_for(words, err);
  const auto hidden = tessaro::kiv::password_positions(words);
  if (hidden.empty()) return;
  std::vector<std::string> masked = words;
  for (std::size_t at : hidden) masked[at] = tessaro::kiv::argparse::HIDDEN_WORD;
  if (tessaro::kiv::password_positions(masked) != hidden) return;  // another parse: nothing to compare
  const std::string expected = messages_for(masked, err);
  for (std::size_t at : hidden)
    if (!words[at].empty() && occurrences(shown, words[at]) > occurrences(expected, words[at])) std::abort();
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
