#include "kiv/output_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "core/exitcodes.h"
#include "core/log.h"
#include "kiv/fetch.h"
#include "support/exits.h"
#include "support/file_id.h"
#include "support/fs.h"
#include "support/text.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
using support::text::ends_with;
using support::text::upper;

namespace {

// The stem of a path: its last component loses the part from its last dot,
// unless that component's only dots lead it.
std::string stem(const std::string& path) {
  auto slash = path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  if (dot == std::string::npos || dot < base) return path;
  std::size_t first_other = path.find_first_not_of('.', base);
  if (first_other == std::string::npos || dot < first_other) return path;
  return path.substr(0, dot);
}

struct File {
  std::string path, what;
  bool as_output = false;  // written by the writer; else renamed into place
  support::fs::FileId id;
};

File identify(std::string path, std::string what, bool as_output = false) {
  File f;
  f.id = support::fs::file_id(path);
  f.path = std::move(path);
  f.what = std::move(what);
  f.as_output = as_output;
  return f;
}

bool same_file(const File& x, const File& y) { return support::fs::same_file(x.id, y.id); }

[[noreturn]] void refuse(int code, const std::string& message) {
  core::log::critical(code, message);
  throw support::RunExit(code);
}

// An output written by the writer (support::fs::OutputFile) needs what its
// links lead to to take it; any other output is renamed into place and
// needs its folder to take a new file.
void check_writable(const File& f) {
  struct stat st {};
  if (::stat(f.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    refuse(ec::kJsonIsDirectory, ec::output_is_directory(f.path));
  const int err = f.as_output ? support::fs::output_error(f.path) : support::fs::folder_error(f.path);
  if (err != 0) refuse_unwritable(f.path, err);
}

// The run's inputs, and the files it writes, as the command line names them.
struct RunFiles {
  std::vector<File> inputs, outputs;
  std::size_t written_here = 0;  // the outputs before the JSON report, whose folder set_json_out checks
};

RunFiles run_files(const Args& a) {
  RunFiles r;
  for (const auto& word : a.input) {
    if (word.find("://") != std::string::npos) continue;  // named by the server, checked at download
    r.inputs.push_back(identify(word, "the input"));
    if (ends_with(word, ".gz")) r.outputs.push_back(identify(fetch::unpacked_name(word), "the unpacked input", true));
  }
  if (!a.measureonly && !a.cleanonly) {
    const OutputNames n = output_names(a);
    r.outputs.push_back(identify(n.outputfile, a.onnx ? "the ONNX graph" : "the predictor", true));
    if (a.language == "exe" && !a.onnx) r.outputs.push_back(identify(n.output, "the executable"));
  }
  if (a.cleanonly) {
    r.outputs.push_back(identify("clean.csv", "the clean table", true));
    r.outputs.push_back(identify("clean.state", "the clean state", true));
  }
  r.written_here = r.outputs.size();
  if (a.json && !a.json->empty() && upper(*a.json) != "STDOUT" && upper(*a.json) != "STDERR")
    r.outputs.push_back(identify(*a.json, "the JSON report", true));
  return r;
}

// A download's file and, for a packed one, the file it is unpacked into.
std::vector<File> download_files(const std::string& name) {
  std::vector<File> files{identify(name, "the download")};
  if (ends_with(name, ".gz")) files.push_back(identify(fetch::unpacked_name(name), "the unpacked download"));
  return files;
}

bool is_session_command(const std::string& word) {
  const std::string w = upper(word);
  return w == "LOGIN" || w == "LOGOUT" || w == "CHPASSWD" || w == "TERMINATE" || w == "WIPE";
}

}  // namespace

OutputNames output_names(const Args& a) {
  OutputNames n{a.output, a.output};
  if (a.language == "exe") {
    n.outputfile = stem(a.output) + ".py";
    if (a.output == "a.py") n.output = "a.out";
  }
  if (a.onnx && n.outputfile == "a.py") n.outputfile = "a.onnx";
  return n;
}

void check_output_files(const Args& a) {
  if (a.input.empty() || is_session_command(a.input.front())) return;
  const RunFiles r = run_files(a);
  const auto& outputs = r.outputs;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const File& in : r.inputs)
      if (same_file(outputs[i], in))
        refuse(ec::kOutputEndsInCsv, ec::same_file(outputs[i].what, outputs[i].path, in.what, in.path));
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(outputs[i], outputs[j]))
        refuse(ec::kOutputEndsInCsv,
               ec::same_file(outputs[i].what, outputs[i].path, outputs[j].what, outputs[j].path));
  }
  for (std::size_t i = 0; i < r.written_here; ++i) check_writable(outputs[i]);
}

void check_download_name(const Args& a, const std::string& fname, const std::vector<std::string>& earlier) {
  RunFiles r = run_files(a);
  std::vector<File> taken = std::move(r.inputs);
  taken.insert(taken.end(), r.outputs.begin(), r.outputs.end());
  for (const auto& name : earlier)
    for (File& f : download_files(name)) taken.push_back(std::move(f));
  for (const File& m : download_files(fname))
    for (const File& t : taken)
      if (same_file(m, t)) refuse(ec::kOutputEndsInCsv, ec::same_file(m.what, m.path, t.what, t.path));
}

void check_download_console(const std::string& fname) {
  support::console_rule::Files files;
  for (const File& f : download_files(fname)) files.outputs.push_back(f.path);
  const std::vector<support::console_rule::Clash> found = support::console_rule::clashes(files);
  if (found.empty()) return;
  const std::string line = console_clash_line(found.front());
  std::cout.flush();
  std::cerr.flush();
  support::console_rule::silence(found);
  // A free standard output shows the line among the run's messages; with
  // standard output silenced, standard error says it now, if it is free.
  if (found.size() == 1 && found.front().fd == STDOUT_FILENO) std::cerr << line << std::endl;
  refuse(ec::kOutputEndsInCsv, line);
}

std::string console_clash_line(const support::console_rule::Clash& c) {
  return "Error: To prevent potential loss of data, tessaro " + support::console_rule::describe(c) + ".";
}

support::console_rule::Files console_files(const std::vector<std::string>& words) {
  std::string refusal;
  const std::optional<Args> a = parse_silently(words, &refusal);
  if (!a) return support::console_rule::words_as_files(words, refusal);
  support::console_rule::Files files;
  if (a->input.empty() || is_session_command(a->input.front())) return files;
  const RunFiles r = run_files(*a);
  for (const File& f : r.inputs) files.inputs.push_back(f.path);
  for (const File& f : r.outputs) files.outputs.push_back(f.path);
  // A download takes the name its URL gives unless the server offers
  // another, which only the download's request tells.
  for (const auto& word : a->input) {
    if (word.find("://") == std::string::npos) continue;
    const std::string name = fetch::url_name(word);
    if (!name.empty())
      for (const File& f : download_files(name)) files.outputs.push_back(f.path);
  }
  return files;
}

Unwritable unwritable(const std::string& path, int err, const std::string& reason) {
  if (err == EACCES || err == EPERM || err == EROFS) return {ec::kJsonNoPermission, ec::output_no_permission(path)};
  if (err == EISDIR) return {ec::kJsonIsDirectory, ec::output_is_directory(path)};
  return {ec::kJsonCannotWrite, ec::output_cannot_write(path, reason.empty() ? std::strerror(err) : reason)};
}

void refuse_unwritable(const std::string& path, int err, const std::string& reason) {
  const Unwritable u = unwritable(path, err, reason);
  refuse(u.code, u.message);
}

}  // namespace tessaro::kiv
