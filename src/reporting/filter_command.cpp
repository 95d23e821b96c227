// The command line that repeats a run with the recommended model: the run's
// own words, quoted for a POSIX shell, after the program's name.
#include <algorithm>
#include <cstdio>

#include "reporting/filter_util.h"
#include "reporting/kiv_parameters.h"

namespace tessaro::reporting::filters {

using namespace util;

namespace {

bool plain_shell_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool control_char(unsigned char c) { return c < 0x20 || c == 0x7F; }

// One word as a shell reads it back unchanged.
std::string shell_quote(const std::string& word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return plain_shell_char(c); }))
    return word;
  if (std::none_of(word.begin(), word.end(), [](char c) { return control_char(c); })) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // A line break or another control character would not survive being shown
  // on a page and copied back: it is written as an escape.
  std::string out = "$'";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (control_char(u)) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string recommendedCommand(const Value& command, const Value& model) {
  if (!command.is_array() || !model.is_string()) return "";
  std::vector<std::string> words;
  for (const Value& w : command) words.push_back(w.is_string() ? w.get<std::string>() : pystr(w));
  // The model option's value becomes the recommended model. Option values
  // are stepped over, so that a value that reads "-f" is left alone; where
  // the run named no model, or named it in a joined form, "-f MODEL" goes
  // before the end of the options, and the last model option wins.
  bool named = false;
  std::size_t options_end = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      options_end = i;
      break;
    }
    const Value entry = kiv_parameters::get_parameter(words[i]);
    if (!entry.is_object() || i + 1 == words.size()) continue;
    if (entry["is_simple"] == "no") {
      if (words[i] == "-f" || words[i] == "--forcemodel") {
        words[i + 1] = model.get<std::string>();
        named = true;
      }
      ++i;
    } else if (entry["is_simple"] == "maybe" && !kiv_parameters::decode_maybe_param(words[i], words[i + 1])) {
      ++i;
    }
  }
  if (!named) words.insert(words.begin() + static_cast<std::ptrdiff_t>(options_end), {"-f", model.get<std::string>()});
  std::string out = "tessaro";
  for (const std::string& w : words) out += " " + shell_quote(w);
  return out;
}

}  // namespace tessaro::reporting::filters
