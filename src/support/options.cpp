/*
 * Turns a tool's argument words into named option values and ordered positional words, and reports
 * a refusal or a help request by throwing ToolExit. A tool declares its options, positional slots
 * and file roles first, calls parse() next, and then reads the values through has(), get() and the
 * numeric getters. parse() also serves files_of(), which silences output and sets a thread-local
 * flag. With that flag set, parse() throws the declared file lists instead of returning, so the
 * work that follows it in the command is not reached. In a normal run, parse() ends by checking
 * that no declared output is the same file as another declared one.
 */
#include "support/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/capture.h"
#include "support/exits.h"
#include "support/file_id.h"
#include "support/text.h"

namespace tessaro::support::options {

using text::upper;
namespace {

// "-5", "-0.5", "-.5": words that are values even though they start with a
// dash, as the tools' callers pass negative class numbers that way.
bool looks_negative_number(const std::string& w) {
  // A lone "-" is not a number. "-5." and "-1e3" also fail the test, because digits must follow a
  // point and nothing may follow the digits, so parse() treats them as options.
  if (w.size() < 2 || w[0] != '-') return false;
  std::size_t i = 1, digits_before = 0, digits_after = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits_before;
  if (i < w.size() && w[i] == '.') {
    ++i;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits_after;
    return i == w.size() && digits_after > 0;
  }
  return i == w.size() && digits_before > 0;
}

// files_of() at work on this thread: parse() hands its files over and
// ends the command there.
thread_local bool t_probing = false;
// Derives from no exception class, so a command that catches std::exception around its parse()
// does not swallow it on the way to files_of().
struct Probed {
  console_rule::Files files;
};

}  // namespace

std::optional<console_rule::Files> files_of(const std::function<void()>& command, std::string* refusal) {
  capture::install();
  const auto quiet = std::make_shared<std::stringbuf>();
  // Both streams go to one discarded buffer. The previous targets are kept so that Restore can put
  // them back.
  const capture::Target out = capture::exchange_out(quiet), err = capture::exchange_err(quiet);
  // A destructor does the undoing because the command usually leaves by an exception, and the flag
  // and both streams must be reset on that way out too.
  struct Restore {
    capture::Target out, err;
    ~Restore() {
      t_probing = false;
      capture::exchange_out(out);
      capture::exchange_err(err);
    }
  } restore{out, err};
  t_probing = true;
  try {
    command();
  } catch (const Probed& p) {
    return p.files;
  } catch (const ToolExit& e) {
    // Status 0 is the help exit, which still gives nullopt but leaves the caller's refusal string
    // untouched.
    if (refusal && e.status != 0) *refusal = e.reason;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  // Reached when the command returns without an exception, so no parse() on this thread handed
  // over any files.
  return console_rule::Files{};
}

Parser::Parser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {}

Parser& Parser::add(Spec s) {
  specs_.push_back(std::move(s));
  return *this;
}

Parser& Parser::add_positional(std::string name, std::string help, bool required) {
  Spec s;
  s.name = std::move(name);
  s.help = std::move(help);
  s.required = required;
  positional_specs_.push_back(std::move(s));
  return *this;
}

void Parser::parse(const std::vector<std::string>& args) {
  // Results of an earlier call are dropped, so parsing again does not mix two command lines.
  values_.clear();
  positional_.clear();
  bool only_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Words shorter than two characters, including "" and a lone "-", are positional. After "--"
    // that holds for each remaining word, whatever it starts with.
    if (only_positional || w.size() < 2 || w[0] != '-' || looks_negative_number(w)) {
      positional_.push_back(w);
      continue;
    }
    if (w == "--") {
      only_positional = true;
      continue;
    }
    // Help wins as soon as it is met, before the check for required arguments, so "-h" works on an
    // otherwise incomplete line. A bad word ahead of it is still refused first.
    if (w == "-h" || w == "-help" || w == "--help") {
      std::cout << usage();
      std::cout.flush();
      throw ToolExit(0);
    }
    // One dash or two are equivalent here. The split is at the first '=', so "--map=a=b" gives the
    // name "map" and the value "a=b".
    std::string name = w.substr(w[1] == '-' ? 2 : 1);
    std::string inline_value;
    bool has_inline = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
      has_inline = true;
    }
    const Spec* spec = nullptr;
    for (const auto& s : specs_) {
      if (s.name == name) spec = &s;
    }
    if (!spec) fail("unrecognized arguments: " + w);
    if (!spec->takes_value) {
      if (has_inline) fail("argument -" + name + ": ignored explicit argument '" + inline_value + "'");
      values_[name] = "1";
      continue;
    }
    if (has_inline) {
      values_[name] = inline_value;
      continue;
    }
    // A following word that is another option is not taken as the value;
    // a negative number is.
    if (i + 1 >= args.size() ||
        (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !looks_negative_number(args[i + 1]))) {
      fail("argument -" + name + ": expected one argument");
    }
    // Advancing i consumes the value word so that the loop does not read it again as a positional
    // or an option. A repeated option overwrites its earlier value.
    values_[name] = args[++i];
  }

  std::string missing;
  for (const auto& s : specs_) {
    // Presence is what counts: "-name=" stores an empty value and still satisfies a required
    // option.
    if (s.required && !values_.count(s.name)) missing += (missing.empty() ? "-" : ", -") + s.name;
  }
  if (!positional_specs_.empty()) {
    // Slots fill from the left, so the unfilled ones start at positional_.size(). With three slots
    // and one word given, slots 1 and 2 are examined.
    for (std::size_t k = positional_.size(); k < positional_specs_.size(); ++k) {
      if (positional_specs_[k].required) {
        missing += (missing.empty() ? "" : ", ") + positional_specs_[k].name;
      }
    }
  }
  if (!missing.empty()) fail("the following arguments are required: " + missing);
  // A word no positional slot takes is refused, also when the command takes
  // none: it is never read as something else (standard input, a default).
  if (positional_.size() > positional_specs_.size()) {
    std::string extra;
    for (std::size_t k = positional_specs_.size(); k < positional_.size(); ++k) {
      extra += (extra.empty() ? "" : " ") + positional_[k];
    }
    fail("unrecognized arguments: " + extra);
  }
  // This comes after the usage checks, so a probe refuses the same malformed lines as a real run,
  // but before distinct_files(), so a clash between files does not stop the lists from being
  // reported.
  if (t_probing) {
    console_rule::Files found;
    for (const auto& name : inputs_)
      if (!get(name).empty()) found.inputs.push_back(get(name));
    for (const auto& name : outputs_)
      if (!get(name).empty()) found.outputs.push_back(get(name));
    // derive_ receives this parser with its values already filled in, so it can call get() to
    // build its paths.
    if (derive_) {
      const console_rule::Files more = derive_(*this);
      for (const auto& path : more.inputs)
        if (!path.empty()) found.inputs.push_back(path);
      for (const auto& path : more.outputs)
        if (!path.empty()) found.outputs.push_back(path);
    }
    throw Probed{std::move(found)};
  }
  distinct_files();
}

bool Parser::has(const std::string& name) const {
  if (values_.count(name)) return true;
  for (std::size_t k = 0; k < positional_specs_.size(); ++k) {
    if (positional_specs_[k].name == name) return k < positional_.size();
  }
  return false;
}

// Looks at given options first, then positional slots, then option defaults. An unfilled
// positional slot answers "". An undeclared name is a mistake in the tool, not in the command
// line, hence logic_error instead of fail().
std::string Parser::get(const std::string& name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  for (std::size_t k = 0; k < positional_specs_.size(); ++k) {
    if (positional_specs_[k].name == name) return k < positional_.size() ? positional_[k] : "";
  }
  for (const auto& s : specs_) {
    if (s.name == name) return s.default_value;
  }
  throw std::logic_error("option parser: no option named " + name);
}

// strtod must consume the whole text, so "1.5x" and "" are refused. The default passes through
// here too: an absent option with an empty default is a usage error when read as a number.
double Parser::get_double(const std::string& name) const {
  const std::string v = get(name);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0') fail("argument -" + name + ": invalid float value: '" + v + "'");
  return d;
}

long long Parser::get_int(const std::string& name) const {
  const std::string v = get(name);
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // strtoll clamps an overflowing number and reports it only through errno, which is why errno is
  // cleared before the call.
  if (v.empty() || *end != '\0' || errno == ERANGE) {
    fail("argument -" + name + ": invalid int value: '" + v + "'");
  }
  return n;
}

// The synopsis must stay on the first line, because fail() prints the text up to the first newline
// and drops the rest.
std::string Parser::usage() const {
  std::string line = "usage: " + prog_ + " [-h]";
  for (const auto& s : specs_) {
    std::string word = "-" + s.name + (s.takes_value ? " " + upper(s.name) : "");
    line += s.required ? " " + word : " [" + word + "]";
  }
  for (const auto& p : positional_specs_) line += p.required ? " " + p.name : " [" + p.name + "]";
  std::string text = line + "\n";
  if (!description_.empty()) text += "\n" + description_ + "\n";
  if (!positional_specs_.empty()) {
    text += "\npositional arguments:\n";
    for (const auto& p : positional_specs_) text += "  " + p.name + (p.help.empty() ? "" : "  " + p.help) + "\n";
  }
  text += "\noptions:\n  -h, --help  show this help message and exit\n";
  for (const auto& s : specs_) {
    text += "  -" + s.name + (s.takes_value ? " " + upper(s.name) : "") +
            (s.help.empty() ? "" : "  " + s.help) + "\n";
  }
  return text;
}

void Parser::fail(const std::string& message) const {
  const std::string u = usage();
  std::cerr << u.substr(0, u.find('\n') + 1) << prog_ << ": error: " << message << "\n";
  std::cerr.flush();
  throw ToolExit(2, message);
}

Parser& Parser::files(std::vector<std::string> outputs, std::vector<std::string> inputs, bool in_place) {
  outputs_ = std::move(outputs);
  inputs_ = std::move(inputs);
  in_place_ = in_place;
  return *this;
}

Parser& Parser::derived(std::function<console_rule::Files(const Parser&)> derive) {
  derive_ = std::move(derive);
  return *this;
}

void Parser::distinct_files() const {
  const auto& outputs = outputs_;
  // For an in-place command the inputs are left out of the comparison, but two outputs naming one
  // file are still refused.
  const auto& inputs = in_place_ ? std::vector<std::string>{} : inputs_;
  const auto shown = [&](const std::string& name) {
    const bool positional = std::any_of(positional_specs_.begin(), positional_specs_.end(),
                                        [&](const Spec& s) { return s.name == name; });
    return (positional ? name : "-" + name) + " " + get(name);
  };
  std::vector<std::string> seen;  // inputs first, then the outputs already judged
  for (const auto& name : inputs)
    if (!get(name).empty()) seen.push_back(name);
  for (const auto& out : outputs) {
    if (get(out).empty()) continue;
    const fs::FileId id = fs::file_id(get(out));
    for (const auto& other : seen)
      if (fs::same_file(id, fs::file_id(get(other))))
        fail("will not write " + shown(out) + ": it is the same file as " + shown(other));
    // Added only after its own check, so an output is not compared with itself while later outputs
    // are compared with it.
    seen.push_back(out);
  }
}

}  // namespace tessaro::support::options
