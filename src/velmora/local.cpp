#include "velmora/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/logging.h"
#include "network/torch_engine.h"
#include "support/fs.h"
#include "support/subprocess.h"
#include "velmora/errors.h"

namespace tessaro::velmora {

namespace {

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string current_dir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw std::runtime_error(errno_text("cannot read the current folder", ""));
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// Through the writer of every output: an interrupted copy never leaves
// half a file under dst's name, and a link or a device there stays what it is.
void copy_contents(const std::string& src, const std::string& dst) {
  if (::access(src.c_str(), R_OK) != 0) throw FileNotFoundError(errno_text("cannot open", src));
  support::fs::copy_output(src, dst);  // WriteError: "cannot write <dst>: <reason>"
}

// Removes every non-folder entry of dir; failures are skipped.
void remove_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
}

bool python_imports(const std::string& module) {
  try {
    support::subprocess::Options o;
    o.timeout_seconds = 60;
    return support::subprocess::run({"python3", "-c", "import " + module}, o).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string file_crc32(const std::string& fname) {
  FILE* f = std::fopen(fname.c_str(), "rb");
  if (!f) return "00000000";
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::vector<unsigned char> buf(65536);
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
    if (n < buf.size()) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  if (!ok) return "00000000";
  char text[9];
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return text;
}

LocalMeter::LocalMeter(const std::string& tempdir, const std::string& token) : token_(token) {
  // A private folder with an unguessable name: nobody else on the machine
  // can plant files or links in it before we use it.
  // On the process's list of scratch, so an ending before the run's own
  // clean-up (wipe) still removes it.
  std::string name = tempdir + "/local" + std::to_string(::getpid()) + "-XXXXXX";
  if (!support::fs::make_scratch_folder(name))
    throw WorkingFolderError(errno_text("cannot make the working folder in", tempdir));
  workingdir_ = name;
  templatedir_ = workingdir_ + "/templates";
  cwd_ = current_dir();
}

bool LocalMeter::change_passwd() {
  throw ConnectionError("Quantor change_password: not available for local version.");
}

bool LocalMeter::terminate() {
  throw ConnectionError("Quantor terminate: not available for local version.");
}

void LocalMeter::download(const std::string& remotefname, const std::string& localfname) {
  std::string src = workingdir_ + "/" + remotefname;
  if (!entry_exists(src)) throw FileNotFoundError("Quantor: File not found: " + src);
  std::string dst = localfname.empty() ? base_name(src) : localfname;
  struct stat st;
  if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw std::runtime_error("Quantor: download destination is a folder: " + dst);
  copy_contents(src, dst);
}

std::string LocalMeter::remote_crc32(const std::string& remotefname) {
  std::string path = workingdir_ + "/" + remotefname;
  if (!entry_exists(path)) return "00000000";
  return file_crc32(path);
}

bool LocalMeter::exists(const std::string& fname, const std::string& dirname) {
  if (!is_regular_file(fname)) return false;
  std::string there = workingdir_ + "/" + (dirname.empty() ? "" : dirname + "/") + base_name(fname);
  return file_crc32(fname) == file_crc32(there);
}

// A copy, not a link: a tool that rewrites its input in place (attribute
// ranking does) must never change the user's own file.
bool LocalMeter::upload(const std::string& fname, const std::string&) {
  if (!is_regular_file(fname)) throw FileNotFoundError("Quantor: file " + fname + " not found");
  std::string target = workingdir_ + "/" + base_name(fname);
  if (file_crc32(fname) == file_crc32(target)) return false;
  copy_contents(fname, target);
  return entry_exists(target);
}

void LocalMeter::prepareTemplates() {
  if (!entry_exists(templatedir_) && ::mkdir(templatedir_.c_str(), 0700) != 0)
    throw std::runtime_error(errno_text("cannot make", templatedir_));
  if (::chdir(workingdir_.c_str()) != 0) throw std::runtime_error(errno_text("cannot enter", workingdir_));
}

void LocalMeter::finishTemplates() {
  if (::chdir(cwd_.c_str()) != 0) throw std::runtime_error(errno_text("cannot enter", cwd_));
}

bool LocalMeter::wipe() {
  DIR* d = ::opendir(workingdir_.c_str());
  if (!d) throw FileNotFoundError(errno_text("cannot list", workingdir_));
  ::closedir(d);
  // While no output of the process takes its place: a tool that still
  // runs (a run that ends on a signal gives it up) can put nothing into the
  // folder as it goes. Should anything be left, the folder stays on the
  // process's scratch list, for the last clean-up of the run.
  support::fs::remove_scratch_folder(workingdir_, [this] {
    remove_entries(workingdir_);
    for (const char* sub : {"/templates", "/__pycache__"}) {
      std::string dir = workingdir_ + sub;
      if (entry_exists(dir)) {
        remove_entries(dir);
        ::rmdir(dir.c_str());
      }
    }
    ::rmdir(workingdir_.c_str());
  });
  ::unlink((workingdir_ + ".log").c_str());
  return false;
}

std::vector<std::string> checkLibraries(bool network) {
  std::vector<std::string> missing;
  if (network) {
    try {
      network::torch_engine::load();
    } catch (const std::exception& e) {
      TESSARO_LOG("velmora.local", core::logging::DEBUG, e.what());
      missing.push_back("torch");
    }
  }
  return missing;
}

bool hasPIP() { return python_imports("pip"); }

}  // namespace tessaro::velmora
