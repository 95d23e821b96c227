// Output name, input acquisition and column selection.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <utility>

#include "core/exitcodes.h"
#include "core/log.h"
#include "kiv/cleanstate.h"
#include "kiv/driver.h"
#include "kiv/fetch.h"
#include "kiv/interrupts.h"
#include "kiv/output_checks.h"
#include "kiv/probes.h"
#include "kiv/spinner.h"
#include "support/exits.h"
#include "support/pyformat.h"
#include "support/text.h"
#include "prep/utils.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
namespace log = core::log;
using support::text::ends_with;

namespace {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The record number of a place named just before `at` ("row 93 of " or
// "record 93 of "): where its digits begin, and its value.
std::optional<std::pair<std::size_t, long long>> place_before(const std::string& text, std::size_t at) {
  const std::string of = " of ";
  if (at < of.size() || text.compare(at - of.size(), of.size(), of) != 0) return std::nullopt;
  const std::size_t end = at - of.size();
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  if (begin == end || end - begin > 18) return std::nullopt;
  for (const std::string word : {"row ", "record "})
    if (begin >= word.size() && text.compare(begin - word.size(), word.size(), word) == 0)
      return std::make_pair(begin, std::stoll(text.substr(begin, end - begin)));
  return std::nullopt;
}

std::string empty_file(const std::string& table) { return "Error: Empty file: " + table; }

}  // namespace

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void Run::output_name() {
  remapping = Value::object();
  igncol.clear();
  inputfiles.clear();
  const OutputNames names = output_names(a);
  outputfile = names.outputfile;
  if (a.language == "exe") {
    a.output = names.output;
    if (ends_with(a.output, ".py")) fail(ec::kExeEndsInPy, ec::kExeEndsInPyMessage);
  }
  if (!a.measureonly && !a.cleanonly) {
    if (ends_with(outputfile, "csv")) fail(ec::kOutputEndsInCsv, ec::kOutputEndsInCsvMessage);
    if (path_exists(outputfile) && !consents(ask(ec::overwrite_question(outputfile), a.yes, a.quiet)))
      fail(ec::kOverwriteRefused, ec::kOverwriteRefusedMessage);
    if (a.output != outputfile && path_exists(a.output) &&
        !consents(ask(ec::overwrite_question(a.output), a.yes, a.quiet)))
      fail(ec::kOverwriteORefused, ec::kOverwriteRefusedMessage);
  }
  if (a.cleanonly) {
    // One question for both clean outputs, before the work and before
    // either of them is written.
    std::string existing;
    for (const char* name : {"clean.csv", "clean.state"})
      if (path_exists(name)) existing += (existing.empty() ? "" : " and ") + std::string(name);
    if (!existing.empty() && !consents(ask(ec::overwrite_question(existing), a.yes, a.quiet)))
      fail(ec::kOverwriteRefused, ec::kOverwriteRefusedMessage);
  }
  log::session("output_filename", a.output);
}

// The name a server offers for a download is judged against the console
// before the run's first byte there, which would already be in that file.
// A name that cannot be had is asked for again when the inputs are
// fetched, which says why.
void Run::name_downloads() {
  offered.assign(a.input.size(), std::nullopt);
  // A stop while a server is asked ends the run as it did when the names
  // were asked for with the inputs, once the session was up.
  set_interrupt_mode(InterruptMode::Abort);
  for (std::size_t i = 0; i < a.input.size(); ++i) {
    if (a.input[i].find("://") == std::string::npos) continue;
    try {
      offered[i] = fetch::local_name(a.input[i]);
    } catch (const std::exception&) {
      continue;
    }
    check_download_console(*offered[i]);
  }
  set_interrupt_mode(InterruptMode::Host);
}

void Run::acquire_inputs() {
  reporting.print_header();
  // A file in the way is replaced only with the user's consent.
  auto keep_unless_allowed = [&](const std::string& name, const std::string& action) {
    if (path_exists(name) &&
        !consents(ask(action + " overwrites existing file " + name + ". OK? [y/N]", a.yes, a.quiet)))
      throw InputError("User abort (overwriting output file).");
  };
  copies.clear();
  try {
    Value words = Value::array();
    for (const auto& w : a.input) words.push_back(w);
    log::session("input_files", words);
    // Every word is named and checked before anything is fetched, so a
    // refusal leaves the folder as it was.
    std::vector<std::string> downloads;
    for (std::size_t i = 0; i < a.input.size(); ++i) {
      const std::string& uinput = a.input[i];
      if (uinput.find("://") != std::string::npos) {
        const bool named_before = i < offered.size() && offered[i];
        std::string fname = named_before ? *offered[i] : fetch::local_name(uinput);
        // A name the server would not give at the start is judged against
        // the console now, before its first byte.
        if (!named_before) check_download_console(fname);
        check_download_name(a, fname, downloads);
        keep_unless_allowed(fname, "Download from " + uinput);
        downloads.push_back(fname);
        inputfiles.push_back(fname);
      } else if (path_exists(uinput)) {
        inputfiles.push_back(uinput);
      } else {
        throw InputError("File not found: " + uinput);
      }
    }
    auto fname = downloads.begin();
    for (const auto& uinput : a.input) {
      if (uinput.find("://") == std::string::npos) continue;
      Spinner s("Downloading " + *fname + "...", a.verbosity < 2);
      fetch::download(uinput, *fname++);
    }
    // A pipe, a terminal or a device gives its bytes once, while the header
    // reader and the cleaner each read the input: such an input is read
    // here, once, into the run's own folder, by the reader that waits for
    // it in short steps and so honours a stop, and every mention of it
    // reads that one copy. A compressed one is unpacked from its copy.
    std::map<std::pair<dev_t, ino_t>, std::string> read_once;
    for (std::size_t i = 0; i < inputfiles.size(); ++i) {
      std::string& filename = inputfiles[i];
      const bool packed = ends_with(filename, ".gz");
      const std::string newfilename = packed ? fetch::unpacked_name(filename) : "";
      if (packed) keep_unless_allowed(newfilename, "Unpacking " + filename);
      std::string readable = filename;
      struct stat st {};
      if (::stat(filename.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const auto [copy, fresh] = read_once.try_emplace(
            {st.st_dev, st.st_ino}, scratch() + "/input" + std::to_string(i + 1) + (packed ? ".gz" : ".csv"));
        if (fresh) {
          Spinner s("Reading " + filename + "...", a.verbosity < 2);
          support::fs::copy_stream(filename, copy->second, !packed);
          copies[copy->second] = filename;
        }
        readable = copy->second;
      }
      if (packed) {
        Spinner s("Unpacking " + filename + "...", a.verbosity < 2);
        fetch::gunzip(readable, newfilename);
        readable = newfilename;
      }
      filename = readable;
    }
  } catch (const std::exception& e) {
    fail(ec::kFetchFailed, ec::error_text(as_given(e.what())));
  }
  if (inputfiles.size() > 1) {
    std::string names;
    for (const auto& f : inputfiles) names += (names.empty() ? "" : " ") + as_given(f);
    log::report("Multiple input files: " + names, 2);
    try {
      // Each input's header is read as it is when the input is given alone:
      // one that holds nothing, or begins with a blank line, would add
      // nothing or its header row to the merge, without a word; refused as
      // such a single input is, with its code.
      for (const auto& f : inputfiles) header_of(f);
      MadeTable merged{scratch() + "/mergedfiles.csv", inputfiles, {}};
      velmora::utils::concatcsv(merged.path, inputfiles, a.headerless, false, &merged.origins);
      inputfile = merged.path;
      made_tables.push_back(std::move(merged));
    } catch (const velmora::utils::HeaderNeverEnds& e) {
      // Read alone, such an input is all header and no rows, which the run
      // refuses; merged, its rows would be lost without a word. It gets the
      // verdict it gets alone: the run goes on with that input only.
      inputfile = inputfiles.at(e.input);
      log::warning(as_given(e.what()) + ": the whole file is read as its header, as it is when given alone.");
    } catch (const velmora::cleaning::ValueError& e) {
      // Text that is not UTF-8 (or holds a NUL byte) is the input's own
      // fault, as it is when the input is read alone.
      fail(ec::kCleanValueError, ec::error_text(as_given(e.what())));
    } catch (const std::exception& e) {
      fail(ec::kFetchFailed, ec::error_text(as_given(e.what())));
    }
  } else {
    inputfile = inputfiles.at(0);
    log::report("Input: " + as_given(inputfile), 2);
  }
}

// In a private folder of the run's own: two runs in one folder never share
// it, and the user's folder never holds it.
const std::string& Run::scratch() {
  if (!scratch_folder) scratch_folder = std::make_unique<support::fs::ScratchDir>("tessaro-run");
  return scratch_folder->path();
}

std::pair<std::string, long long> Run::origin(std::string table, long long record) const {
  // Latest first: a sample's records lead into the merge it was drawn from.
  for (auto made = made_tables.rbegin(); made != made_tables.rend(); ++made) {
    if (made->path != table) continue;
    const auto from = made->origins.locate(record);
    if (!from) break;
    table = made->sources.at(from->source);
    record = from->record;
  }
  const auto copy = copies.find(table);
  return {copy == copies.end() ? table : copy->second, record};
}

std::string Run::as_given(std::string text) const {
  // A place in a table the run made is named in the user's table. The made
  // table's name alone stays: it tells in which folder a write failed.
  for (const auto& made : made_tables) {
    for (const bool quoted : {true, false}) {
      const std::string named = quoted ? support::pyformat::repr_string(made.path) : made.path;
      for (auto at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) {
        const auto place = place_before(text, at);
        if (!place) continue;
        const auto [table, record] = origin(made.path, place->second);
        const std::string instead =
            std::to_string(record) + " of " + (quoted ? support::pyformat::repr_string(table) : table);
        text.replace(place->first, at + named.size() - place->first, instead);
        at = place->first + instead.size() - 1;
      }
    }
  }
  for (const auto& [copy, input] : copies)
    for (auto at = text.find(copy); at != std::string::npos; at = text.find(copy, at + input.size()))
      text.replace(at, copy.size(), input);
  return text;
}

long long Run::column_of(const std::string& word) const {
  if (a.headerless) return column_number(word).value_or(-1);
  auto it = std::find(csv_header.begin(), csv_header.end(), word);
  return it == csv_header.end() ? -1 : it - csv_header.begin();
}

std::vector<std::string> Run::header_of(const std::string& table) {
  std::optional<std::vector<std::string>> h;
  try {
    h = get_csv_file_header(table, a.headerless);
  } catch (const velmora::cleaning::ValueError& e) {
    fail(ec::kCleanValueError, ec::error_text(as_given(e.what())));
  } catch (const std::exception& e) {
    fail(ec::kCleanFailed, ec::error_text(as_given(e.what())));
  }
  if (!h || h->empty()) fail(ec::kCleanValueError, empty_file(as_given(table)));
  return *h;
}

void Run::select_columns() {
  subsampled = false;
  csv_header = header_of(inputfile);
  const long long n = static_cast<long long>(csv_header.size());
  // A target that is not there is most often a table separated by something
  // other than commas, or a column number given for a table with a header.
  auto separator_clause = [&]() -> std::string {
    const std::string separator = n == 1 ? one_column_separator(inputfile) : "";
    return separator.empty() ? "" : ec::separator_hint(separator);
  };
  if (!a.headerless) {
    auto it = std::find(csv_header.begin(), csv_header.end(), a.target);
    if (!a.target.empty() && it == csv_header.end()) {
      std::string hint = separator_clause();
      auto t = column_number(a.target);
      if (hint.empty() && t && *t >= 0) hint = ec::kColumnNumberNeedsHeaderless;
      fail(ec::kTargetNotFound, ec::target_not_in_header(a.target, hint));
    }
    target_column = a.target.empty() ? n - 1 : it - csv_header.begin();
  } else {
    auto t = column_number(a.target);
    if (!a.target.empty() && (!t || *t < 0 || *t >= n))
      fail(ec::kTargetNotFound, ec::headerless_target_missing(a.target, n, separator_clause()));
    target_column = a.target.empty() ? n - 1 : *t;
    if (!a.ignorecolumns.empty()) {
      auto words = split_commas(a.ignorecolumns);
      for (const auto& col : words) {
        // A negative number names no column either: ignoring it would
        // silently ignore nothing.
        auto c = column_number(col);
        if (!c || *c < 0 || *c >= n) fail(ec::kIgnoreIndexOutOfBounds, ec::kIgnoreIndexOutOfBoundsMessage);
      }
      if (n - static_cast<long long>(words.size()) <= 1)
        fail(ec::kIgnoreAllFeatures, ec::ignore_all_features(n, static_cast<long long>(words.size())));
    }
  }
  target = a.target.empty() ? csv_header.back() : a.target;
  // Every column the options name is checked here, before the table is
  // sampled, cleaned or built from: a name that is not there ends the run
  // with its code, never a run on other columns than those asked for.
  std::vector<long long> kept_columns;
  try {
    kept_columns = velmora::cleaning::get_idxs_to_keep(
        csv_header, a.ignorecolumns.empty() ? std::vector<std::string>{} : split_commas(a.ignorecolumns),
        a.headerless, target_column);
  } catch (const velmora::cleaning::ValueError& e) {
    fail(ec::kCleanValueError, ec::error_text(e.what()));
  }
  if (!a.importantcolumns.empty()) {
    bool refused = false;
    for (const auto& name : split_commas(a.importantcolumns)) {
      const long long at = column_of(name);
      std::string why;
      if (at < 0 || at >= n)
        why = ec::feature_not_in_header(name);
      else if (a.attributerank >= 0 && std::find(kept_columns.begin(), kept_columns.end(), at) == kept_columns.end())
        why = ec::used_column_not_kept(name);  // ranking forces it among the cleaned columns
      if (why.empty()) continue;
      log::critical(ec::kFeatureNotInHeader, why);
      refused = true;
    }
    if (refused) throw support::RunExit(ec::kFeatureNotInHeader);
    if (a.attributerank < 0) {
      // Compare as column numbers for a headerless table, so " 2" keeps column 2.
      auto keep = split_commas(a.importantcolumns);
      keep.push_back(target);
      auto kept = [&](const std::string& entry) {
        for (const auto& k : keep) {
          if (k == entry) return true;
          if (a.headerless) {
            auto x = column_number(k);
            if (x && std::to_string(*x) == entry) return true;
          }
        }
        return false;
      };
      std::string ign;
      for (const auto& entry : csv_header)
        if (!kept(entry)) ign += (ign.empty() ? "" : ",") + entry;
      a.ignorecolumns = ign;
    }
  }
}

}  // namespace tessaro::kiv
