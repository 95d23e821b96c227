/*
 * Turns the facts of a run and of its trained model into the variables of a predictor program, has
 * the program rendered from them and writes it out. With validation, a scratch copy is written and
 * measured first; the measurements go into the session log, and the printed report becomes the
 * docstring of the final program, so the same variables are rendered twice with a few of them
 * changed in between. When a JSON report is still to come, a program that is not staged is parked
 * in g_waiting, and write_waiting_predictor must be called later to deliver it. The scratch path
 * in stubfile is shared between validation and the bias and packaging step, which can overwrite
 * it.
 */
#include "kiv/predictor_step.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/log.h"
#include "kiv/interrupts.h"
#include "kiv/output_checks.h"
#include "kiv/spinner.h"
#include "kiv/startup.h"
#include "reporting/reporting.h"
#include "support/exits.h"
#include "support/capture.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "support/pyjson.h"
#include "support/pyliteral.h"
#include "support/subprocess.h"
#include "velmora/meter.h"

namespace tessaro::kiv::predictor_step {
namespace {

namespace log = core::log;
namespace pl = support::pyliteral;
using velmora::Meter;

// The keys the model facts must hold. predictor_vars checks for all of them before it copies one,
// so a gap is reported by its name and the later info.at calls find their keys.
const char* const kModelInfoKeys[] = {
    "column_mappings", "model_cap", "energy_thresholds", "leaf_labels", "default_label",
    "list_of_cols_to_normalize", "pcatrue", "whiten", "start_label", "n_boosters", "w_h", "b_h", "w_o",
    "b_o", "pca_mean", "pca_components", "explained_variance", "n_output_logits", "yes_children_dict",
    "split_feats_dict", "split_vals_dict", "logits_dict"};

// Reads a word as one integer and allows spaces after it: "12 " gives 12, while "12a" throws
// because stoll stops at the letter. A number too large for long long is reported as the same
// invalid_argument.
long long whole_number(const std::string& word) {
  std::size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(word, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  while (used < word.size() && word[used] == ' ') ++used;
  if (used == 0 || used != word.size()) throw std::invalid_argument("not a column number: " + word);
  return n;
}

// Renumbers positions for a table from which the target column is gone. With the target at 2,
// positions 0, 1, 3, 4 become 0, 1, 2, 3.
void lower_behind(std::vector<long long>& positions, long long target_idx) {
  for (auto& p : positions)
    if (p > target_idx) --p;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
  // continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  if (n == 2 && c < 0xC2) return 0;  // overlong
  return n;
}

// The byte 0x07 becomes the four characters \x07. Taking an unsigned char keeps bytes above 0x7f
// from being sign-extended into more digits.
std::string hex_escape(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// A forest table is a dictionary of array(...) calls over numbers, an
// infinity written float('inf'); anything else in it could run as code in
// the written program.
bool forest_table_ok(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& text = v.get_ref<const std::string&>();
  if (text.empty() || text.front() != '{' || text.back() != '}') return false;
  // Reads the text token by token. "{0: array([1.5])}" passes, as its only word is taken whole by
  // the first branch; "{0: open(1)}" is refused at the "o", which is in no token and not among the
  // single characters allowed.
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = std::string_view(text).substr(at);
    if (rest.rfind("array(", 0) == 0) {
      at += 6;
    } else if (rest.rfind("float('inf')", 0) == 0) {
      at += 12;
    } else if (std::strchr("0123456789.eE+-{}[](),: ", text[at]) != nullptr && text[at] != '\0') {
      // strchr also matches the terminator of its own set, so a zero byte in the text needs the
      // separate test to be refused.
      ++at;
    } else {
      return false;
    }
  }
  return true;
}

double now_seconds() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Starting from an explicit array makes an empty list come out as an empty array instead of null.
// to_numbers does the same.
Value to_strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Value to_numbers(const std::vector<long long>& list) {
  Value out = Value::array();
  for (long long n : list) out.push_back(n);
  return out;
}

// The run's class mapping for the program: the cleaning's remapping, else
// the -cm text read as a mapping (never pasted as source), else "{}".
Value mapping_value(const RunFacts& f) {
  if (f.remapping.is_object() && !f.remapping.empty()) return f.remapping;
  // This answer is a string value, whereas the other two paths answer an object.
  if (f.classmapping == "{}") return "{}";
  Value parsed = pl::to_json(pl::parse(f.classmapping));
  if (!parsed.is_object()) throw std::runtime_error("the class mapping is not a mapping: " + f.classmapping);
  return parsed;
}

Value decode_json(const std::string& text) { return support::pyjson::loads(text); }

// A predictor for a device, a pipe or one of the run's descriptors, held
// back while the JSON report, the file the run commits beside it, is yet to
// be written.
struct Waiting {
  std::string path, program;
};
// Holds at most one program: write_predictor fills it and write_waiting_predictor empties it.
std::optional<Waiting> g_waiting;

}  // namespace

// Sorts the header's columns into used and dropped ones. For header a, b, t, c with the named
// target t at 2 and model columns 3, 0, importantidxs is 2, 0, ignoreidxs is 1 and
// importantcolumns is a, c. The used positions are counted without the target column, the dropped
// ones over the full header.
Positions column_positions(const RunFacts& f) {
  Positions p;
  const auto& og = f.csv_header;
  // The model's columns in the model's order (which a ranking may change),
  // by position, never by name: a name may stand for several columns, the
  // target's among them.
  const auto& used = f.model_columns;
  p.importantidxs = used;
  // With no named target the positions stay as they are, even if a target column is known.
  if (!f.target.empty()) lower_behind(p.importantidxs, f.target_column);
  // The numbers are not kept: the call is made for its exception, so that an ignored column given
  // as "x1" is refused when there is no header to look it up in.
  if (f.headerless)
    for (const auto& word : f.igncol) whole_number(word);
  // The dropped columns are every other column, by position and each once,
  // however they were named (a name given twice, a name holding a comma, a
  // name that stands for several columns). Without a named target its name
  // stays listed.
  for (std::size_t i = 0; i < og.size(); ++i) {
    const auto at = static_cast<long long>(i);
    const bool is_used = std::find(used.begin(), used.end(), at) != used.end();
    // The target is neither used nor dropped, so it is kept out of this list even though the model
    // does not use it.
    if (at != f.target_column && !is_used) p.ignoreidxs.push_back(at);
    // Names are gathered in header order, unlike importantidxs, which keeps the model's order; the
    // two lists cannot be paired by index.
    if (!f.headerless && (is_used || (at == f.target_column && f.target.empty())))
      p.importantcolumns.push_back(og[i]);
  }
  return p;
}

// The text is read as a Python literal, not as JSON, and anything but a mapping at its top level
// throws.
Value parse_model_info(const std::string& text) {
  Value info = pl::to_json(pl::parse(text));
  if (!info.is_object()) throw std::invalid_argument("the model facts are not a mapping");
  return info;
}

// Builds the variables the program template is rendered from. The checks come first, so nothing is
// assembled from incomplete facts or from a random forest table that forest_table_ok refuses.
Value predictor_vars(const RunFacts& f, const Value& info) {
  for (const char* key : kModelInfoKeys)
    if (!info.contains(key)) throw std::runtime_error(std::string("the model facts lack ") + key);
  if (f.algorithm == "RF")
    for (const char* key : {"yes_children_dict", "split_feats_dict", "split_vals_dict", "logits_dict"})
      if (!forest_table_ok(info.at(key)))
        throw std::runtime_error(std::string("the model facts hold a damaged forest table: ") + key);

  const Positions p = column_positions(f);
  const bool ignore_cols_given = !f.ignorecolumns_option.empty();
  Value v = Value::object();
  // This and the next entry stay empty in the validated copy; write_and_validate fills them in for
  // the final program.
  v["header_str"] = "";
  v["system_meter_str"] = "";
  v["add_cleanfile_flag"] = true;
  // The value carries its own quotes: RF is stored as 'RF', quotes included.
  v["model_type"] = "'" + f.algorithm + "'";
  v["trainfile"] = to_strings(f.inputs);
  v["mapping"] = mapping_value(f);
  v["ignore_labels"] = to_strings(f.ignorelabels);
  v["ignore_cols"] = to_strings(f.igncol);
  v["target"] = f.target;
  v["target_column"] = f.target_column;
  v["important_idxs"] = to_numbers(p.importantidxs);
  v["ignore_idxs"] = to_numbers(p.ignoreidxs);
  v["important_cols"] = f.headerless ? Value::array() : to_strings(p.importantcolumns);
  v["n_attrs"] = f.n_attrs;
  v["n_classes"] = f.n_classes;
  for (const char* key : {"column_mappings", "model_cap", "energy_thresholds", "leaf_labels", "default_label",
                          "list_of_cols_to_normalize", "pcatrue", "whiten", "start_label", "n_boosters", "w_h",
                          "b_h", "w_o", "b_o", "pca_mean", "pca_components", "explained_variance",
                          "n_output_logits"})
    v[key] = info.at(key);
  // Cannot be true together with preprocess_in_clean below: that one needs a ranking, no target
  // and no ignored labels, which makes each of the three conditions here false.
  v["preprocess_required"] = (ignore_cols_given && f.attributerank < 0) || !f.target.empty() ||
                             !f.ignorelabels_option.empty();
  for (const char* key : {"yes_children_dict", "split_feats_dict", "split_vals_dict", "logits_dict"})
    v[key] = info.at(key);
  // True when a ranking has left fewer columns than there are attributes, for instance 4 of 10,
  // and neither a target nor ignored labels were given.
  v["preprocess_in_clean"] = f.attributerank >= 0 &&
                             static_cast<long long>(p.importantidxs.size()) < f.n_attrs && f.target.empty() &&
                             f.ignorelabels_option.empty();
  return v;
}

Value model_facts_step(const RunFacts& facts, long long verbosity) {
  Spinner s("Compiling predictor...", verbosity < 2);
  const Value info = parse_model_info(Meter::get_model_info());
  // Must be looked at before predictor_vars, which would throw for the first missing key and hide
  // the error the model facts report.
  if (info.contains("critical_error")) {
    const Value& kind = info.at("critical_error");
    std::cout << "An exception of type " << (kind.is_string() ? kind.get<std::string>() : kind.dump())
              << " occured." << std::endl;
    throw support::RunExit(1);
  }
  return predictor_vars(facts, info);
}

// Turns free text into Python comment lines. "a\n#b" becomes "# a\n#b": a line that already starts
// with # is not marked again, and line breaks go between lines only.
std::string comment_lines(const std::string& text) {
  std::string out, line;
  auto flush = [&]() {
    if (!out.empty()) out += '\n';
    out += (line.rfind('#', 0) == 0 ? "" : "# ") + line;
    line.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      flush();
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    // A carriage return left in place would end the comment for Python and let the rest of the
    // line be read as code, so control characters other than tab become spaces. Bytes that are not
    // UTF-8 become question marks, because Python reads source as UTF-8 by default.
    if (n == 0 || (n == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f))) {
      line += c == '\t' ? '\t' : (n == 0 ? '?' : ' ');
      ++i;
    } else {
      line.append(text, i, n);
      i += n;
    }
  }
  // The last line has no line break to trigger it, so it is flushed here; an empty text still
  // gives one "# " line.
  flush();
  return out;
}

// Wraps text in a triple-quoted Python string. Every quote and backslash is escaped, so a run of
// three quotes in the text cannot close the string early, and a backslash at its end cannot
// swallow the closing quotes.
std::string docstring_block(const std::string& text) {
  std::string body;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_length(text, i);
    if (c == '\\' || c == '"') {
      body += '\\';
      body += static_cast<char>(c);
      // Line breaks and tabs do not come this way and stay literal; a carriage return, for
      // example, is written as \x0d.
      ++i;
    } else if (n == 0 || (n == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f))) {
      body += hex_escape(c);
      ++i;
    } else {
      body.append(text, i, n);
      i += n;
    }
  }
  return "\"\"\"\n" + body + "\n\"\"\"";
}

// Answers the program's text whether it was written or parked, so a caller can go on working with
// it before the output itself exists.
std::string write_predictor(const std::string& path, const Value& vars) {
  const std::string program = reporting::Reporting().print_predictor_template(vars) + "\n";
  // Without a JSON report there is nothing to wait for, and a staged path does not need to wait,
  // so both are written at once.
  if (!log::json_file().empty() && !support::fs::is_staged(path)) {
    g_waiting = Waiting{path, program};
    return program;
  }
  try {
    support::fs::write_output(path, program);
  } catch (const support::fs::WriteError& e) {
    refuse_unwritable(e.path, e.err, e.reason);
  }
  return program;
}

// Lists the labels in the order of their class indices: {'no': 1, 'yes': 0} gives yes, no. Without
// a mapping the labels are the numbers themselves, as strings: "0", "1" and so on.
Value class_labels(const std::string& classmap, long long n_classes) {
  Value labels = Value::array();
  if (classmap == "{}") {
    for (long long i = 0; i < n_classes; ++i) labels.push_back(std::to_string(i));
    return labels;
  }
  const pl::Value parsed = pl::parse(classmap);
  const auto* dict = std::get_if<pl::Dict>(&parsed.v);
  if (!dict) throw std::runtime_error("the class mapping is not a mapping: " + classmap);
  std::vector<std::pair<Value, double>> pairs;
  for (const auto& [key, index] : *dict) {
    double i = 0;
    if (const auto* n = std::get_if<long long>(&index.v)) i = static_cast<double>(*n);
    else if (const auto* d = std::get_if<double>(&index.v)) i = *d;
    else throw std::runtime_error("the class mapping holds an index that is no number");
    Value label = pl::to_json(key);
    pairs.emplace_back(label, i);
  }
  // Being stable, the sort leaves labels with equal indices in the order the mapping gave them.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (auto& [label, index] : pairs) labels.push_back(label);
  return labels;
}

// Adds to the meter's reply what only the run knows. The reply must already hold "classes", since
// at() throws without it.
void complete_system_meter(Value& reply, const ValidationFacts& f, double start_time, double end_time) {
  reply["confusion_matrix_labels"] = class_labels(f.classmap, f.n_classes);
  const Value& classes = reply.at("classes");
  const std::string classes_text = classes.is_string() ? classes.get<std::string>() : classes.dump();
  reply["system_type"] = f.n_classes == 2 ? std::string("Binary classifier") : classes_text + "-way classifier";
  reply["start_time"] = start_time;
  reply["end_time"] = end_time;
  if (!reply.contains("RF_attribute_ranking")) return;
  // A copy, not a reference: the same entry is replaced below while the old ranking is still
  // needed.
  const Value rf_ranking = reply.at("RF_attribute_ranking");
  if (rf_ranking.is_null() || rf_ranking.empty()) return;
  const auto& columns = f.model_columns;
  Value new_ranking = Value::object();
  for (auto it = rf_ranking.begin(); it != rf_ranking.end(); ++it) {
    // A ranking key counts within the model's columns and is translated through them: with columns
    // 3, 0 the key "1" becomes "0". A key outside the list throws.
    const long long k = whole_number(it.key());
    if (k < 0 || k >= static_cast<long long>(columns.size()))
      throw std::out_of_range("ranking key out of range: " + it.key());
    new_ranking[std::to_string(columns[static_cast<std::size_t>(k)])] = it.value();
  }
  reply["OLD_RF_attribute_ranking"] = rf_ranking;
  reply["RF_attribute_ranking"] = new_ranking;
}

// Only the decoding sits inside the try, so code 75 stands for an unreadable reply; a failure
// while completing a readable one passes on as its own exception.
void record_system_meter(const std::string& reply, const ValidationFacts& f, double start_time,
                         const std::string& why) {
  Value sys_meter_out;
  try {
    sys_meter_out = decode_json(reply);
    if (!sys_meter_out.is_object()) throw std::invalid_argument("not a JSON object");
  } catch (const std::exception& e) {
    // A predictor that gave no valid report was not measured: stop here with
    // the meter's code rather than ship a program with missing figures.
    log::report("system_meter returned _NOT_ json " + reply, 1);
    log::critical(75,
                  "Error: the predictor could not be validated" + (why.empty() ? "" : " (" + why + ")") +
                      "; no predictor was written.",
                  log::Failure(e));
    throw support::RunExit(75);
  }
  complete_system_meter(sys_meter_out, f, start_time, now_seconds());
  log::session("system_meter", sys_meter_out);
}

// Writes the final program, measured first unless validation is off. It changes vars in place, so
// the caller's copy afterwards describes the final program and not the scratch one.
std::string write_and_validate(Value& vars, const ValidationFacts& f) {
  reporting::Reporting reporting;
  if (f.novalidation) {
    vars["add_cleanfile_flag"] = false;
    vars["header_str"] = comment_lines(getHeader());
    return write_predictor(f.outputfile, vars);
  }
  // An existing scratch path is reused, so one file serves the whole run.
  if (stubfile.empty()) stubfile = stamped_scratch("stub", ".py");
  write_predictor(stubfile, vars);
  {
    Spinner s("Validating predictor...", f.verbosity < 2);
    const double start_time = now_seconds();
    const std::string reply = Meter::systemmeter(stubfile, {}, cleanfile, true, f.optimize, false);
    // A predictor ended by the signal that stops the run (a whole process
    // group stopped at once) failed for the stop: the run ends as stopped.
    check_interrupt();
    // The job's failure text is fetched only when the reply does not open like a JSON object, and
    // then goes into the error line.
    record_system_meter(reply, f, start_time, reply.empty() || reply[0] != '{' ? Meter::lastJobFailure() : "");
  }
  // Asked for after record_system_meter has put the figures into the session log; with no report
  // the docstring is left blank.
  systemmeter = reporting.print_system_meter().value_or("");
  vars["add_cleanfile_flag"] = false;
  vars["system_meter_str"] = docstring_block(systemmeter);
  vars["header_str"] = comment_lines(getHeader());
  return write_predictor(f.outputfile, vars);
}

bool predictor_waits() { return g_waiting.has_value(); }

// A stop before or while the output waits for its reader leaves it
// without a byte: the report, in place already, is written again with the
// stop, and the line says the report is in place.
namespace {
// Answers the exit code for a stop, or what stop_after_report gives when none is pending; the
// caller takes zero as leave to go on. The report is amended first, so it already names the stop
// when the run ends.
int stopped_while_waiting() {
  std::string line;
  if (const int code = log::pending_stop(&line)) log::amend_report(code, line);
  return stop_after_report();
}
}  // namespace

int write_waiting_predictor() {
  if (!g_waiting) return 0;
  // Taken out before the attempt, so predictor_waits turns false and a second call does nothing,
  // however this one ends.
  const Waiting w = std::move(*g_waiting);
  g_waiting.reset();
  // Catches a stop that came before the reaction below is set; from then on a stop interrupts the
  // write by throwing Stopped.
  if (const int stopped = stopped_while_waiting()) return stopped;
  // The run's last wait: a stop ends it here.
  support::interrupt::set_reaction([] { throw support::interrupt::Stopped{}; });
  try {
    support::fs::write_output(w.path, w.program);
  } catch (const support::interrupt::Stopped&) {
    return stopped_while_waiting();
  } catch (const support::fs::WriteError& e) {
    Unwritable u = unwritable(e.path, e.err, e.reason);
    // The final full stop goes so that the note about the report can join the same sentence.
    // Console and amended report then carry the same line.
    if (!u.message.empty() && u.message.back() == '.') u.message.pop_back();
    u.message += "; " + log::json_file() + " is in place";
    log::amend_report(u.code, u.message);
    support::capture::console_out(u.message + "\n");
    return u.code;
  }
  // Reached only after a complete write; a stop or a write error returns earlier.
  log::outputs_in_place();
  return 0;
}

// The icon and manifest options are added only when those files lie in the current folder, which
// is also where the executable is put.
std::vector<std::string> packager_arguments(const std::string& output, const std::string& outputfile,
                                            const std::string& builddir) {
  std::vector<std::string> args = {"--name=" + output, "--onefile", "--workpath=" + builddir, "--strip", "-y",
                                   "--clean", "--log-level=WARN", "--distpath=./", outputfile};
  const std::pair<const char*, const char*> optional[] = {{"icon.ico", "-i=icon.ico"},
                                                          {"icon.icns", "-i=icon.icns"},
                                                          {"Info.plist", "--osx-bundle-identifier=Info.plist"},
                                                          {"Manifest.xml", "-m=Manifest.xml"}};
  for (const auto& [file, entry] : optional)
    if (std::filesystem::exists(file)) args.emplace_back(entry);
  return args;
}

// The written program as a file the bias meter and the packager can read:
// the output itself when it was written as a file, else (a pipe, a device,
// one of the run's own descriptors) a scratch copy of its text.
std::string program_file(const std::string& outputfile, const std::string& program) {
  if (support::fs::output_target(outputfile).kind == support::fs::OutputTarget::Kind::replace) return outputfile;
  // The scratch file may still hold the validated copy, which lacks the header and the report; the
  // write below replaces it with the final text.
  if (stubfile.empty()) stubfile = stamped_scratch("stub", ".py");
  support::fs::write_output(stubfile, program);
  return stubfile;
}

void bias_and_package(bool biasmeter, const std::string& language, const std::string& output,
                      const std::string& outputfile, const std::string& program, long long verbosity) {
  reporting::Reporting reporting;
  // Leaves before program_file, so no scratch copy is made when nobody will read it.
  if (!biasmeter && language != "exe") return;
  const std::string readable = program_file(outputfile, program);
  if (biasmeter) {
    {
      // The inner block ends the spinner before the report is printed.
      Spinner s("Measuring bias...", verbosity < 2);
      const std::string biasout = Meter::biasmeter(readable, {}, {}, true);
      try {
        log::session("bias_meter", decode_json(biasout));
      } catch (const std::exception& e) {
        // Unlike a bad system meter reply, this one is logged and the run goes on, to the
        // packaging too.
        log::error("error decoding bias meter " + biasout, log::Failure(e));
      }
    }
    reporting.print_bias_meter();
  }
  if (language != "exe") return;
  Spinner s("Creating binary executable...", verbosity < 2);
  // Declared in the function's own scope so that the folder outlasts the packager's run.
  support::fs::ScratchDir builddir("tessaro-build");
  std::vector<std::string> argv = {"python3", "-m", "PyInstaller"};
  for (auto& a : packager_arguments(output, readable, builddir.path())) argv.push_back(std::move(a));
  const auto result = support::subprocess::run(argv);
  // PyInstaller leaves a .spec file named after the output in the current folder. It is removed
  // before the status is looked at, so a failed run is tidied too, and the error code keeps a file
  // that cannot be removed from throwing.
  std::error_code ec;
  std::filesystem::remove(output + ".spec", ec);
  if (result.status != 0)
    throw std::runtime_error("the executable packager failed: " + result.err.substr(0, result.err.find('\n')));
}

}  // namespace tessaro::kiv::predictor_step
