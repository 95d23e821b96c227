// Cleaning, the class checks, the manual class mapping, the clean-only
// output and the model-kind choice.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <string_view>

#include "core/exitcodes.h"
#include "core/log.h"
#include "kiv/cleanstate.h"
#include "kiv/driver.h"
#include "kiv/interrupts.h"
#include "kiv/output_checks.h"
#include "kiv/probes.h"
#include "kiv/spinner.h"
#include "kiv/startup.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "velmora/meter.h"
#include "prep/cleaning.h"
#include "prep/utils.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
namespace log = core::log;

namespace {

// A refusal of the manual class mapping, reported with the value-error code.
struct MappingError : velmora::cleaning::ValueError {
  using velmora::cleaning::ValueError::ValueError;
};

Value text_list(const std::vector<std::string>& v) {
  Value l = Value::array();
  for (const auto& s : v) l.push_back(s);
  return l;
}

// What the one field of a first record holds in place of commas.
std::string separator_in(std::string_view field) {
  // The semicolon is looked for first, so a field holding both characters reports ";". A first
  // line "a;b;c" is one field when read with commas and gives ";". An empty result means neither
  // was found, and callers then have no separator to suggest.
  if (field.find(';') != std::string_view::npos) return ";";
  if (field.find('\t') != std::string_view::npos) return "\t";
  return "";
}

// A table of one column has nothing to learn from; most often its columns
// are separated by something other than commas. Refused before any tool
// reads it, naming the table as the user gave it.
void refuse_single_column(const std::string& table, const std::string& shown) {
  // Just the first record is read. A table without a record passes through here, as does one with
  // two or more fields.
  velmora::cleaning::RecordReader reader(table);
  if (!reader.next() || reader.size() != 1) return;
  throw velmora::cleaning::ValueError(ec::single_column(shown, separator_in(reader[0])));
}

}  // namespace

// Gives the separator that refuse_single_column() would report, but returns it instead of
// throwing. Empty stands for three cases alike: no record, several columns, or one column holding
// neither separator. select_columns() turns a non-empty answer into a hint when the target is not
// found.
std::string one_column_separator(const std::string& table) {
  velmora::cleaning::RecordReader reader(table);
  return reader.next() && reader.size() == 1 ? separator_in(reader[0]) : "";
}

// Turns inputfile into a clean table: an optional sample is drawn, the header is read, the cleaner
// writes cleanfile, then classes and cells are checked and a manual mapping is applied. On success
// inputfile names the clean table, and cleaned, remapping and classmap describe it for the later
// steps.
void Run::clean() {
  // The table whose first line the header is: the first of merged inputs.
  const std::string source = origin(inputfile, 1).first;
  subsampled = false;
  // The optional stands outside the try so that the scratch file object lives until this method
  // returns. It is filled inside, so a failure to create the file gets an exit code from the
  // handler below.
  std::optional<support::fs::ScratchFile> tmpfile2;
  try {
    tmpfile2.emplace("tessaro-sample", ".csv");
    if (a.nsamples > 0) {
      // The sources are taken while inputfile still names the table sampled from. subsample()
      // fills origins, which origin() later uses to trace a sampled record back to the user's
      // table.
      MadeTable sample{tmpfile2->path(), {inputfile}, {}};
      {
        Spinner s("Sampling...", a.verbosity < 2);
        subsampled = velmora::utils::subsample(inputfile, sample.path, static_cast<long long>(a.nsamples),
                                               a.headerless, &sample.origins);
      }
      // The path has to be copied before the next line moves sample away.
      inputfile = sample.path;
      made_tables.push_back(std::move(sample));
    }
    igncol = a.ignorecolumns.empty() ? std::vector<std::string>{} : split_commas(a.ignorecolumns);
    ignorelabels = a.ignorelabels.empty() ? std::vector<std::string>{} : split_commas(a.ignorelabels);
    {
      // Declared in this block so that the time is logged when the block is left, by an exception
      // too.
      StepTimer timer("clean");
      Spinner s("Cleaning...", a.verbosity < 2);
      // With no header to be had the list is empty, and column_named below then falls back to
      // column numbers.
      header = get_csv_file_header(inputfile, a.headerless).value_or(std::vector<std::string>{});
      refuse_single_column(inputfile, source);
      // The name is stored before the cleaner writes, so the handler can find and remove a partly
      // written table.
      cleanfile = stamped_scratch("clean", ".csv");
      cleaned = velmora::cleaning::clean(inputfile, cleanfile, a.target, a.headerless, igncol, ignorelabels);
      const long long n_ignored = static_cast<long long>(ignorelabels.size());
      if (cleaned.n_classes <= 1) {
        log::critical(ec::kTooFewClasses,
                      ec::too_few_classes(static_cast<long long>(cleaned.all_classes.size()), n_ignored));
        throw support::RunExit(ec::kTooFewClasses);
      }
      long long singletons = 0;
      // Counts the classes with exactly one row: counts of 50, 1 and 1 give two singletons. The
      // type test comes first because the value is read as a number.
      for (auto it = cleaned.class_counts.begin(); it != cleaned.class_counts.end(); ++it)
        if (it->is_number() && it->get<long long>() == 1) ++singletons;
      if (singletons > 0 &&
          !consents(ask(ec::single_instance_question(singletons, cleaned.n_classes), a.yes, a.quiet))) {
        // A stop during the question is handled as a stop before the answer is reported as a
        // refusal by the user.
        check_interrupt();
        log::critical(ec::kSingleInstanceAbort, ec::kUserAbortMessage);
        throw support::RunExit(ec::kSingleInstanceAbort);
      }
      // Gathers every ignored label the data lacks, so one message names them all: with classes a,
      // b, x and the labels x, y ignored, bad holds y.
      std::vector<std::string> bad;
      for (const auto& l : ignorelabels)
        if (std::find(cleaned.all_classes.begin(), cleaned.all_classes.end(), l) == cleaned.all_classes.end())
          bad.push_back(l);
      if (!bad.empty()) {
        log::critical(ec::kIgnoredClassesMissing,
                      ec::ignored_classes_missing(list_text(cleaned.all_classes), list_text(ignorelabels),
                                                  list_text(bad)));
        throw support::RunExit(ec::kIgnoredClassesMissing);
      }
      // The clean table may hold nan and inf; -cleanonly hands it out as it
      // is, while the tools that would read it next cannot use such cells.
      // A cell is named in the table the user gave, at its own row.
      auto column_named = [&](const velmora::cleaning::CellPlace& cell) {
        // A negative column becomes a very large k in this cast, so the size test below covers
        // both ends of the range before header is indexed.
        const auto k = static_cast<std::size_t>(cell.column);
        return a.headerless || k >= header.size() ? std::to_string(cell.column)
                                                  : support::pyformat::repr_string(header[k]);
      };
      if (cleaned.first_non_finite && !a.cleanonly) {
        const auto& cell = *cleaned.first_non_finite;
        // The record is counted in inputfile, which may be a sample or a merge. If record 5 of a
        // sample was drawn from record 93 of the user's table, the message names 93.
        const auto [table, row] = origin(inputfile, cell.record);
        throw velmora::cleaning::ValueError(ec::non_finite_cell(
            row, column_named(cell), a.headerless, support::pyformat::repr_string(cell.text), table));
      }
      // Forests and networks train on 32-bit numbers, in which such a cell
      // would be an infinity.
      if (cleaned.first_beyond_float32 && !a.cleanonly && !a.measureonly && model_kind() != "DT") {
        // The condition asks model_kind() because algorithm gets its value later, in
        // cleanonly_and_model_kind().
        const auto& cell = *cleaned.first_beyond_float32;
        const auto [table, row] = origin(inputfile, cell.record);
        throw velmora::cleaning::ValueError(ec::beyond_float32_cell(row, column_named(cell), a.headerless,
                                                                    support::pyformat::repr_string(cell.text),
                                                                    table, model_kind()));
      }
      Value h = Value::array();
      for (const auto& x : header) {
        // Without a header row the entries are column numbers held as text, and they are logged as
        // integers.
        if (a.headerless)
          h.push_back(std::stoll(x));
        else
          h.push_back(x);
      }
      log::session("header", h);
      log::session("processed_header", text_list(cleaned.processed_header));
      // Position in the clean table to column in the input, the target last. With five input
      // columns, column 1 ignored and column 4 the target, it is [0, 2, 3, 4].
      Value cim = Value::array();
      for (long long i : cleaned.map_processed_indices_to_originals) cim.push_back(i);
      log::session("column_index_map", cim);
    }
    // Must be filled before apply_manual_mapping(), which compares the user's labels with it and
    // uses its numbers to read the class column. The option text "{}" means that no manual mapping
    // was given.
    remapping = cleaned.mapping;
    if (a.classmapping != "{}") apply_manual_mapping();
    inputfile = cleanfile;
  } catch (const std::exception& e) {
    // Running out of memory has a code of its own; other errors are classified from the exception
    // in flight, which is available only inside the handler.
    const int code = dynamic_cast<const std::bad_alloc*>(&e) ? ec::kCleanOutOfMemory
                     : velmora::cleaning::exit_code_for(std::current_exception());
    // The file is looked for again after the removal, so a table that could not be deleted is
    // reported to the user.
    if (!cleanfile.empty()) {
      support::fs::remove_scratch_file(cleanfile);
      if (path_exists(cleanfile)) log::warning(ec::tmp_clean_warning(cleanfile));
    }
    log::critical(code, ec::error_text(as_given(e.what())));
    throw support::RunExit(code);
  }
  // The later assignments win. The option's raw text stands only while remapping is empty; after a
  // manual mapping, remapping already holds the user's numbers.
  classmap = "{}";
  if (a.classmapping != "{}") classmap = a.classmapping;
  if (!remapping.empty()) classmap = mapping_text(remapping);
  log::session("class_mapping", remapping);
  // Without a target option the last column of the clean table is the target.
  log::session("target", a.target.empty() ? cleaned.processed_header.back() : a.target);
  struct stat st {};
  // A file of 3145728 bytes is logged as "3.0000"; a failed stat gives 0 and does not stop the
  // run.
  double mb = ::stat(inputfile.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1048576.0 : 0.0;
  log::session("filesize_in_mb", support::pyformat::format_value(Value(mb), ".4f"));
}

// A -cm mapping is honoured when it names exactly the classes kept and
// numbers them 0..n-1: the clean table's class column is renumbered.
void Run::apply_manual_mapping() {
  // Whatever is thrown from here on is caught in clean(), which removes the clean table and picks
  // the exit code.
  Value user = Value::parse(a.classmapping);
  if (!user.is_object())
    throw MappingError("Manual class mapping must map each class label to a class index, for example {\"T\":1, \"F\":0}.");
  // Sets are compared, so the order in which the user lists the labels does not matter, while a
  // missing or an extra label is refused.
  std::set<std::string> kept, named;
  for (auto it = remapping.begin(); it != remapping.end(); ++it) kept.insert(it.key());
  for (auto it = user.begin(); it != user.end(); ++it) named.insert(it.key());
  if (kept != named) {
    std::vector<std::string> labels(kept.begin(), kept.end());
    throw MappingError("Manual class mapping must name exactly the classes in the data: " + list_text(labels) + ".");
  }
  const long long n = static_cast<long long>(user.size());
  // Indexed by the cleaner's class number, holding the user's. If the cleaner chose F=0, T=1 and
  // the user asks for T=0, F=1, it becomes [1, 0].
  std::vector<long long> renumber(static_cast<std::size_t>(n), -1);
  std::set<long long> targets;
  for (auto it = user.begin(); it != user.end(); ++it) {
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() >= n)
      throw MappingError("Manual class mapping must be onto contiguous integers from 0 to n.");
    targets.insert(it->get<long long>());
    // The lookup cannot miss, since both label sets were found equal above. The range test that
    // follows guards the index into renumber.
    long long old = remapping.at(it.key()).get<long long>();
    if (old < 0 || old >= n) throw MappingError("Manual class mapping must be onto contiguous integers from 0 to n.");
    renumber[static_cast<std::size_t>(old)] = it->get<long long>();
  }
  // Each number is already known to lie in 0..n-1, so n distinct ones use every index once.
  // {"T":0, "F":0} leaves a single target for n = 2 and is refused, before the table is touched.
  if (static_cast<long long>(targets.size()) != n)
    throw MappingError("Manual class mapping must be onto contiguous integers from 0 to n.");

  std::ifstream in(cleanfile, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + cleanfile);
  // Through the writer: the renumbered table replaces the scratch table
  // whole or not at all.
  velmora::cleaning::BufferedOutput out(cleanfile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The class is the last field and b is where it starts. In "0.5,2.1,1" b is 8; with renumber
    // [1, 0] the line becomes "0.5,2.1,0". A line without a comma is all class, so b is 0.
    auto comma = line.rfind(',');
    std::size_t b = comma == std::string::npos ? 0 : comma + 1;
    long long id = -1;
    // Each line that is not empty must have a class number here, so a header row would be refused.
    // Parsing stops at the first character that is not part of the number, and what follows, such
    // as a carriage return, is not copied.
    auto r = std::from_chars(line.data() + b, line.data() + line.size(), id);
    if (r.ec != std::errc() || id < 0 || id >= n) throw std::runtime_error("unexpected class column in " + cleanfile);
    out.buffer().append(line.data(), b).append(std::to_string(renumber[static_cast<std::size_t>(id)])).push_back('\n');
    out.maybe_flush();
  }
  // getline() ends the loop at the end of the file and on a read error alike. Without this test a
  // table cut short would be committed.
  if (in.bad()) throw std::runtime_error("cannot read " + cleanfile);
  out.commit();
  // Changed only after the commit, so that remapping and the class column on disk switch to the
  // new numbers together.
  Value mapped = Value::object();
  for (auto it = user.begin(); it != user.end(); ++it) mapped[it.key()] = it->get<long long>();
  remapping = mapped;
}

// Either delivers the clean table and ends the run with code 0, or checks the expected class count
// and settles algorithm and col_idxs_to_keep, which ranking and the build rely on.
void Run::cleanonly_and_model_kind() {
  check_interrupt();
  if (a.cleanonly) {
    // The user agreed to replace both files when the run began. The state
    // describes the table: a stop leaves both old files or both new ones.
    const CleanReport report =
        get_clean_report(a, classmap, remapping, ignorelabels, igncol, cleaned.n_classes, cleaned.n_attrs);
    try {
      support::fs::OutputFile state("clean.state");
      state.write(report.text);
      // The last check before either old file is replaced; the guard that follows has to exist
      // before the first of the two replacements.
      check_interrupt();
      support::fs::CommitTogether together;
      state.commit();
      support::fs::move_output(cleanfile, "clean.csv");
    } catch (const support::fs::WriteError& e) {
      refuse_unwritable(e.path, e.err, e.reason);
    }
    log::outputs_in_place();
    log::session("clean_report", report.clean_report);
    log::note("Clean only output: clean.csv, clean.state");
    log::report("READY.", 1);
    reporting.print_data_meter();
    throw support::RunExit(0);
  }
  // Zero means that no class count was asked for.
  if (a.nclasses > 0 && cleaned.n_classes != a.nclasses) {
    log::critical(ec::kClassCountMismatch, ec::class_count_mismatch(cleaned.n_classes, std::to_string(a.nclasses)));
    remove_clean_and_stub();
    reporting.print_data_meter();
    throw support::RunExit(ec::kClassCountMismatch);
  }
  if (!a.runlocalonly) velmora::Meter::wipe(a.server, static_cast<int>(a.port));
  // Comes after any manual mapping, so it sees the same class numbers as the clean table.
  parse_dash_O(a, remapping);
  algorithm = model_kind();
  log::session("algorithm", algorithm);
  col_idxs_to_keep.clear();
  if (!a.importantcolumns.empty() && a.attributerank >= 0) {
    // Ranking works on the clean table, so input columns are turned into positions there: with a
    // map of [0, 2, 3, 4], input column 3 becomes position 2. select_columns() made a similar
    // check before cleaning; this one goes by the columns the cleaner kept.
    const auto& cim = cleaned.map_processed_indices_to_originals;
    for (const auto& item : split_commas(a.importantcolumns)) {
      const long long col = column_of(item);
      auto pos = std::find(cim.begin(), cim.end(), col);
      if (col < 0 || pos == cim.end())
        fail(ec::kFeatureNotInHeader, ec::used_column_not_kept(item));
      col_idxs_to_keep.push_back(pos - cim.begin());
    }
  }
}

}  // namespace tessaro::kiv
