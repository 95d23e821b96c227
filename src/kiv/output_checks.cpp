#include "kiv/output_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/exitcodes.h"
#include "core/log.h"
#include "kiv/fetch.h"
#include "support/exits.h"
#include "support/text.h"

namespace tessaro::kiv {

namespace ec = core::exitcodes;
namespace fsys = std::filesystem;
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
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string resolved;  // absolute, links and dot parts resolved as far as they exist
};

File identify(std::string path, std::string what) {
  File f;
  f.path = std::move(path);
  f.what = std::move(what);
  struct stat st {};
  if (::stat(f.path.c_str(), &st) == 0) {
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  std::error_code err;
  fsys::path p = fsys::absolute(f.path, err);
  // A dangling link names the file that writing through it would make.
  for (int hops = 0; !err && hops < 40 && fsys::is_symlink(fsys::symlink_status(p, err)) && !fsys::exists(p, err);
       ++hops) {
    fsys::path target = fsys::read_symlink(p, err);
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fsys::path canonical = fsys::weakly_canonical(p, err);
  f.resolved = err ? p.lexically_normal().string() : canonical.string();
  return f;
}

bool same_file(const File& x, const File& y) {
  if (x.exists && y.exists) return x.dev == y.dev && x.ino == y.ino;
  return x.resolved == y.resolved;
}

[[noreturn]] void refuse(int code, const std::string& message) {
  core::log::critical(code, message);
  throw support::RunExit(code);
}

// An output is replaced by a rename in its folder, or written through when
// it is a link, a pipe or a device: either must be possible now.
void check_writable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) refuse(ec::kJsonIsDirectory, ec::output_is_directory(path));
  struct stat lst {};
  int err = 0;
  if (::lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
    if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT) err = errno;
  } else {
    // A scratch file made and removed again: only that shows whether the
    // folder takes a new file (permissions, a read-only file system, a
    // missing folder).
    fsys::path folder = fsys::path(path).parent_path();
    std::string probe = ((folder.empty() ? fsys::path(".") : folder) / ".tessaro-probe.XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
      err = errno;
    } else {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  if (err == 0) return;
  if (err == EACCES || err == EPERM || err == EROFS) refuse(ec::kJsonNoPermission, ec::output_no_permission(path));
  refuse(ec::kJsonCannotWrite, ec::output_cannot_write(path, std::strerror(err)));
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
  std::vector<File> inputs, outputs;
  for (const auto& word : a.input) {
    if (word.find("://") != std::string::npos) continue;  // named by the server, found at download
    inputs.push_back(identify(word, "the input"));
    if (ends_with(word, ".gz")) outputs.push_back(identify(fetch::unpacked_name(word), "the unpacked input"));
  }
  if (!a.measureonly && !a.cleanonly) {
    const OutputNames n = output_names(a);
    outputs.push_back(identify(n.outputfile, a.onnx ? "the ONNX graph" : "the predictor"));
    if (a.language == "exe" && !a.onnx) outputs.push_back(identify(n.output, "the executable"));
  }
  if (a.cleanonly) {
    outputs.push_back(identify("clean.csv", "the clean table"));
    outputs.push_back(identify("clean.state", "the clean state"));
  }
  const std::size_t written_here = outputs.size();  // the JSON report's folder is checked by set_json_out
  if (a.json && !a.json->empty() && upper(*a.json) != "STDOUT" && upper(*a.json) != "STDERR")
    outputs.push_back(identify(*a.json, "the JSON report"));

  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const File& in : inputs)
      if (same_file(outputs[i], in))
        refuse(ec::kOutputEndsInCsv, ec::same_file(outputs[i].what, outputs[i].path, in.what, in.path));
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(outputs[i], outputs[j]))
        refuse(ec::kOutputEndsInCsv,
               ec::same_file(outputs[i].what, outputs[i].path, outputs[j].what, outputs[j].path));
  }
  for (std::size_t i = 0; i < written_here; ++i) check_writable(outputs[i].path);
}

}  // namespace tessaro::kiv
