/*
 * Reads a command line against a table of options and renders the usage and help texts from that
 * same table. Parsing first classifies each word, recording a letter in a pattern and any match
 * under the same index, then walks the pattern, taking a run of positionals or one option word at
 * a time. Words that fit nowhere are gathered and refused together at the end. A refusal leaves as
 * a ParseError and a help or version request as an EarlyExit, so a caller gets a result only from
 * a complete parse.
 */
#include "kiv/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

#include "prep/cleaning.h"
#include "support/text.h"

namespace tessaro::kiv::argparse {

using support::text::upper;

namespace {

enum class Arity { None, One, Optional };

// Both the parser and the printed texts ask this how many values an option takes. Kinds without a
// case of their own take none, so a new kind that needs a value must be added here.
Arity arity(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::Int:
    case Kind::Real:
      return Arity::One;
    case Kind::OptionalInt:
      return Arity::Optional;
    default:
      return Arity::None;
  }
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Accepts -5, -1.5 and -.5, but not -5. or -1e3. classify asks this only after no option matched.
bool negative_number(const std::string& s) {
  static const std::regex re("^-\\d+$|^-\\d*\\.\\d+$");
  return std::regex_match(s, re);
}

std::string word_repr(const std::string& s) {
  // The parser quotes offending words as Python's repr would for plain text.
  return s.find('\'') == std::string::npos ? "'" + s + "'" : "\"" + s + "\"";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

std::optional<long long> to_int(const std::string& word) { return velmora::cleaning::parse_int(word); }
std::optional<double> to_real(const std::string& word) { return velmora::cleaning::parse_float(word); }

// A COLUMNS that is unset, not a number or not positive falls through to the terminal query, which
// fails when standard output is a pipe or a file; 80 is then used and 78 returned.
int help_width() {
  int cols = 0;
  if (const char* c = std::getenv("COLUMNS")) cols = std::atoi(c);
  if (cols <= 0) {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) cols = ws.ws_col;
  }
  if (cols <= 0) cols = 80;
  return cols - 2;
}

const Option* Parser::find_exact(const std::string& word) const {
  for (const auto& o : options_)
    for (const auto& w : o.words)
      if (w == word) return &o;
  return nullptr;
}

std::string Parser::name_of(const Option& o) const {
  if (o.words.empty()) return o.dest;
  std::string s;
  for (const auto& w : o.words) s += (s.empty() ? "" : "/") + w;
  return s;
}

// nullopt: a positional word; a match without option: an option word the
// table does not have.
std::optional<Parser::Match> Parser::classify(const std::string& arg, const std::string& shown) const {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  // An exact word wins before abbreviations are tried: -o is accepted although -onnx also begins
  // with it.
  if (const Option* o = find_exact(arg)) return Match{o, arg, std::nullopt};
  if (arg.size() == 1) return std::nullopt;
  auto eq = arg.find('=');
  if (eq != std::string::npos) {
    std::string head = arg.substr(0, eq);
    if (const Option* o = find_exact(head)) return Match{o, head, arg.substr(eq + 1)};
  }
  std::vector<Match> found;
  if (arg[1] == '-') {
    std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::optional<std::string> joined;
    if (eq != std::string::npos) joined = arg.substr(eq + 1);
    for (const auto& o : options_)
      for (const auto& w : o.words)
        if (starts_with(w, prefix)) found.push_back({&o, w, joined});
  } else {
    // With one dash there are two readings, and both are collected: a one-letter option with the
    // rest joined (-fNN is -f with NN), or the start of a longer word (-tar for -target). A word
    // open to both is refused below: -ve fits -v with e joined as well as -version.
    std::string short_prefix = arg.substr(0, 2);
    std::string short_joined = arg.substr(2);
    for (const auto& o : options_)
      for (const auto& w : o.words) {
        if (w == short_prefix)
          found.push_back({&o, w, short_joined});
        else if (starts_with(w, arg))
          found.push_back({&o, w, std::nullopt});
      }
  }
  if (found.size() > 1) {
    std::string names;
    for (const auto& m : found) names += (names.empty() ? "" : ", ") + m.word;
    throw ParseError("ambiguous option: " + shown + " could match " + names);
  }
  if (found.size() == 1) return found[0];
  // Without a match, a negative number or a word containing a space still counts as positional.
  // What is left is an unknown option, marked by a null option pointer.
  if (negative_number(arg)) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return Match{nullptr, arg, std::nullopt};
}

// Positionals must stand in one unbroken run: for a.csv -v b.csv the pattern is AOA, a.csv is
// taken, and b.csv ends among the unrecognized words.
Parsed Parser::parse(const std::vector<std::string>& words, const std::vector<std::size_t>& hidden) const {
  auto shown = [&](std::size_t i) {
    return std::find(hidden.begin(), hidden.end(), i) == hidden.end() ? words[i] : std::string(HIDDEN_WORD);
  };
  // Every word is classified first, so an ambiguous abbreviation is refused
  // before any option acts.
  std::vector<char> pattern;
  // Parallel to the pattern: it holds a match exactly where the letter is O, which lets
  // consume_optional dereference it unchecked.
  std::vector<std::optional<Match>> info;
  bool rest_positional = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rest_positional) {
      pattern.push_back('A');
      info.emplace_back();
    } else if (w == "--") {
      pattern.push_back('-');
      info.emplace_back();
      rest_positional = true;
    } else {
      auto m = classify(w, shown(i));
      pattern.push_back(m ? 'O' : 'A');
      info.push_back(m);
    }
  }

  Parsed out;
  std::vector<std::string> extras;
  bool positional_done = false;
  const std::size_t n = words.size();

  // Takes the run of positionals at start and returns the index after it, or start itself when
  // nothing was taken. It succeeds at most once per parse; a run holding only -- does not use up
  // that one chance.
  auto consume_positionals = [&](std::size_t start) {
    if (positional_done) return start;
    std::size_t end = start;
    bool any = false;
    while (end < n && (pattern[end] == 'A' || pattern[end] == '-')) {
      any = any || pattern[end] == 'A';
      ++end;
    }
    if (!any) return start;
    bool dropped = false;
    for (std::size_t i = start; i < end; ++i) {
      if (words[i] == "--" && pattern[i] == '-' && !dropped) {
        dropped = true;
        continue;
      }
      out.positionals.push_back(words[i]);
      out.positional_at.push_back(i);
    }
    positional_done = true;
    return end;
  };

  // `as_shown`: the value as messages may quote it.
  auto act = [&](const Option& o, const std::vector<std::string>& values, const std::string& as_shown) {
    const std::string name = name_of(o);
    switch (o.kind) {
      case Kind::Help:
        // Thrown when the option's turn comes, so a bad value in an earlier option is reported
        // instead of the help.
        throw EarlyExit{help(help_width())};
      case Kind::Version:
        throw EarlyExit{version_};
      case Kind::Flag:
        out.flags[o.dest] = true;
        break;
      case Kind::Count:
        out.counts[o.dest] += 1;
        break;
      case Kind::Text:
        out.text[o.dest] = values.at(0);
        break;
      case Kind::Int:
      case Kind::OptionalInt: {
        // Only an optional value can be missing here, since consume_optional refuses an Int or
        // Real without one. A bare -rank thus stores 0, the same as -rank 0.
        if (values.empty()) {
          out.integer[o.dest] = 0;
          break;
        }
        auto v = to_int(values[0]);
        if (!v) throw ParseError("argument " + name + ": invalid int value: " + word_repr(as_shown));
        out.integer[o.dest] = *v;
        break;
      }
      case Kind::Real: {
        auto v = to_real(values.at(0));
        if (!v) throw ParseError("argument " + name + ": invalid float value: " + word_repr(as_shown));
        out.real[o.dest] = *v;
        break;
      }
    }
  };

  auto consume_optional = [&](std::size_t start) {
    Match m = *info[start];
    if (!m.option) {
      extras.push_back(shown(start));
      return start + 1;
    }
    // A joined value is shown as its whole word is.
    const bool hide_joined = shown(start) != words[start];
    auto joined_shown = [&] { return hide_joined ? std::string(HIDDEN_WORD) : *m.joined; };
    struct Action {
      const Option* option;
      std::vector<std::string> values;
      std::string shown;
    };
    // Actions are collected and run only once the whole word has been read, so an error in a later
    // letter leaves the earlier flags of that word without effect.
    std::vector<Action> actions;
    std::size_t stop = start + 1;
    for (;;) {
      const Option& o = *m.option;
      Arity a = arity(o.kind);
      if (m.joined) {
        // Example: -vfNN starts as -v with fNN joined. -v takes no value, so it is queued and the
        // match becomes -f with NN joined; that takes a value, so NN is queued with it and the
        // loop ends. Words with two dashes are not split: --quiet=1 is refused.
        if (a == Arity::None && m.word.size() > 1 && m.word[1] != '-' && !m.joined->empty()) {
          // Combined one-letter flags: each further letter is an option of its own.
          actions.push_back({&o, {}, ""});
          std::string next = std::string("-") + (*m.joined)[0];
          std::string rest = m.joined->substr(1);
          const Option* n2 = find_exact(next);
          if (!n2) throw ParseError("argument " + name_of(o) + ": ignored explicit argument " + word_repr(joined_shown()));
          m = Match{n2, next, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
          continue;
        }
        if (a != Arity::None) {
          actions.push_back({&o, {*m.joined}, joined_shown()});
          break;
        }
        throw ParseError("argument " + name_of(o) + ": ignored explicit argument " + word_repr(joined_shown()));
      }
      // A separate value must be the very next word and be classed as positional, so -f -- NN is
      // refused. An optional value is taken on the same test, whether or not it reads as a number.
      std::size_t next = start + 1;
      if (a == Arity::None) {
        actions.push_back({&o, {}, ""});
      } else if (next < n && pattern[next] == 'A') {
        actions.push_back({&o, {words[next]}, shown(next)});
        stop = next + 1;
      } else if (a == Arity::Optional) {
        actions.push_back({&o, {}, ""});
      } else {
        throw ParseError("argument " + name_of(o) + ": expected one argument");
      }
      break;
    }
    for (const auto& action : actions) act(*action.option, action.values, action.shown);
    return stop;
  };

  std::vector<std::size_t> option_at;
  for (std::size_t i = 0; i < n; ++i)
    if (pattern[i] == 'O') option_at.push_back(i);
  std::size_t start = 0;
  while (!option_at.empty() && start <= option_at.back()) {
    std::size_t next_opt = *std::lower_bound(option_at.begin(), option_at.end(), start);
    if (start != next_opt) {
      std::size_t end = consume_positionals(start);
      if (end > start) {
        start = end;
        continue;
      }
    }
    if (pattern[start] != 'O') {
      // These words stand before an option, but the one run of positionals is already used up, so
      // they have no place.
      for (std::size_t i = start; i < next_opt; ++i) extras.push_back(shown(i));
      start = next_opt;
    }
    start = consume_optional(start);
  }
  std::size_t stop = consume_positionals(start);
  for (std::size_t i = stop; i < n; ++i) extras.push_back(shown(i));

  if (!positional_done) throw ParseError("the following arguments are required: input");
  if (!extras.empty()) {
    std::string s;
    for (const auto& e : extras) s += (s.empty() ? "" : " ") + e;
    throw ParseError("unrecognized arguments: " + s);
  }
  return out;
}

std::string Parser::invocation(const Option& o) const {
  if (o.words.empty()) return o.dest;
  std::string s;
  for (const auto& w : o.words) {
    if (!s.empty()) s += ", ";
    s += w;
    if (arity(o.kind) == Arity::One) s += " " + upper(o.dest);
    if (arity(o.kind) == Arity::Optional) s += " [" + upper(o.dest) + "]";
  }
  return s;
}

std::string Parser::usage(int width) const {
  std::vector<std::string> opt_parts, pos_parts;
  for (const auto& o : options_) {
    if (o.hidden) continue;
    if (o.words.empty()) {
      pos_parts.push_back(o.dest);
      pos_parts.push_back("[" + o.dest + " ...]");
      continue;
    }
    std::string p = "[" + o.words[0];
    if (arity(o.kind) == Arity::One) p += " " + upper(o.dest);
    if (arity(o.kind) == Arity::Optional) p += " [" + upper(o.dest) + "]";
    opt_parts.push_back(p + "]");
  }
  const std::string prefix = "usage: ";
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  std::vector<std::string> lines;
  // Packs whole parts into lines; a part wider than the line gets one to itself. len starts one
  // column short because each part is counted with a leading space: for the prefix of 7 and
  // tessaro, 6 + 1 + 7 = 14 columns, just what is printed.
  auto get_lines = [&](const std::vector<std::string>& parts, bool first) {
    std::vector<std::string> out;
    std::string line;
    std::size_t len = first ? prefix.size() - 1 : indent.size() - 1;
    bool empty = true;
    for (const auto& p : parts) {
      if (len + 1 + p.size() > static_cast<std::size_t>(width) && !empty) {
        out.push_back(line);
        line.clear();
        empty = true;
        len = indent.size() - 1;
      }
      line += (empty ? "" : " ") + p;
      empty = false;
      len += p.size() + 1;
    }
    if (!empty) out.push_back(line);
    return out;
  };
  std::vector<std::string> parts{prog_};
  parts.insert(parts.end(), opt_parts.begin(), opt_parts.end());
  lines = get_lines(parts, true);
  for (auto& l : get_lines(pos_parts, false)) lines.push_back(l);
  std::string text = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" + indent : "") + lines[i];
  return text + "\n";
}

std::string Parser::help(int width) const {
  std::string out = usage(width) + "\n" + description_ + "\n\n";
  // The help column is at most 24 and at least 4: width 78 gives 24, 30 gives 10, 10 gives 4.
  const std::size_t help_position = std::min<std::size_t>(24, std::max(width - 20, 4));
  for (const auto& g : groups_) {
    if (g.title.empty()) continue;
    std::string section;
    for (const auto& o : options_) {
      if (o.group != g.name || o.hidden) continue;
      std::string head = invocation(o);
      std::vector<std::string> lines = split_lines(o.help);
      std::string entry = "  " + head;
      // The indent of two and a gap of at least two must fit before the help column. At 24, -f
      // FORCEMODEL (13) fits and gets 9 spaces of padding; -ignorecolumns IGNORECOLUMNS (28) does
      // not, so its help starts on the next line.
      if (head.size() + 4 <= help_position) {
        entry += std::string(help_position - 2 - head.size(), ' ');
        entry += lines.empty() ? "" : lines[0];
      } else {
        entry += "\n" + std::string(help_position, ' ') + (lines.empty() ? "" : lines[0]);
      }
      entry += "\n";
      for (std::size_t i = 1; i < lines.size(); ++i) entry += std::string(help_position, ' ') + lines[i] + "\n";
      section += entry;
    }
    // A titled group whose options are all hidden prints nothing, not even its title.
    if (!section.empty()) out += g.title + ":\n" + section + "\n";
  }
  out += epilog_;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n";
}

}  // namespace tessaro::kiv::argparse
