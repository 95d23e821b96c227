/*
 * Derives a build's version texts from environment variables, git and a fixed base number, and can
 * print them or write them to files. Constructing a KivVersion does the gathering: branch gives
 * the release stage, and stage plus run number or user gives the full text. Each such construction
 * also stores a copy of itself as the shared record that getInstance hands out. Git problems that
 * surface as exceptions turn into the branch "unknown", which ends up as stage "alpha". The
 * stamping command builds its own records and formats their values.
 */
#include "core/kiv_version.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "core/logging.h"
#include "core/version.h"
#include "support/fs.h"
#include "support/pyformat.h"
#include "support/subprocess.h"

namespace tessaro::core::kiv_version {
namespace {

constexpr const char* kLogger = "kiv_version";

// Used for its exit status alone: MERGE_HEAD resolves only while a merge is under way.
const std::vector<std::string> GIT_DETECT_MERGE_IN_PROGRESS = {"git", "rev-parse", "-q", "--verify",
                                                               "MERGE_HEAD"};
// Also used for its status: with -q, git exits non-zero without a message when HEAD is a commit
// and not a branch.
const std::vector<std::string> GIT_DETECT_DETACHED_HEAD = {"git", "symbolic-ref", "-q", "HEAD"};
const std::vector<std::string> GIT_SHOW_TAGS = {"git", "describe", "--tags"};
const std::vector<std::string> GIT_SHOW_BRANCH_CMD = {"git", "rev-parse", "--abbrev-ref", "HEAD"};

void logline(int level, const std::string& text, const std::string* failure = nullptr) {
  logging::emit(kLogger, level, __FILE__, text, failure);
}

std::string strip(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Checks the shape of the bytes: the lead byte fixes how many continuation bytes (10xxxxxx) must
// follow. For example, 0xC3 needs one more, so a string ending right after it is refused.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    // A sequence of several bytes must end inside the string, which keeps s[i + k] below in
    // bounds. For plain ASCII the limit is raised by one, so the last character passes.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += 1 + static_cast<std::size_t>(extra);
  }
  return true;
}

// The throw is caught in get_git_branch, which then answers "unknown". Stripping removes the
// newline git prints, which would otherwise end up inside the version texts.
std::string git_output(const std::vector<std::string>& argv) {
  auto result = support::subprocess::run(argv);
  if (!valid_utf8(result.out)) throw std::runtime_error("git output is not UTF-8");
  return strip(result.out);
}

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Empty until the first KivVersion is constructed. Being a local static, it is created on first
// use and so does not depend on the initialisation order of other files.
std::unique_ptr<KivVersion>& shared_record() {
  static std::unique_ptr<KivVersion> record;
  return record;
}

}  // namespace

std::string version_folder() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.find_last_of('/');
  // For "/opt/x/prog" this gives "/opt/x/"; for a program directly in the root it gives "/".
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/";
}

std::string KIVVERSION_TXT() { return version_folder() + kiv_version_filename; }
std::string VERSION_PY() { return version_folder() + version_filename; }
std::string VERSION_ENV() { return version_folder() + env_filename; }

// Prefixes are tested first, so a tag such as "v1.006", as found on a detached HEAD, is "prod".
// Names that match nothing, including "MERGE", "unknown" and an empty one, are "alpha".
std::string release_stage_of(const std::string& branch) {
  auto starts = [&](const std::string& p) { return branch.compare(0, p.size(), p) == 0; };
  if (starts("v") || starts("refs-tags-v")) return "prod";
  if (branch == "main" || branch == "master" || branch == "beta") return "beta";
  return "alpha";
}

// The order matters: the stage is computed from branch, and both version texts read release_stage,
// run_number or user from the members set before them.
KivVersion::KivVersion() {
  branch = get_git_branch();
  release_stage = get_release_stage();
  run_number = get_git_run_number();
  user = get_user();
  version_full = get_version_full();
  version_short = get_version_short();
  logline(logging::DEBUG, "KivVersion initialized " + version_full + " " + version_short);
  // The implicit copy constructor is used here, so this does not recurse. Later changes to this
  // object do not reach the shared copy.
  shared_record() = std::make_unique<KivVersion>(*this);
}

KivVersion& KivVersion::getInstance() {
  // The local object is discarded at once; its constructor has already filled the shared record. A
  // reference returned from here lasts until the next default construction replaces that record.
  if (!shared_record()) KivVersion fresh;
  return *shared_record();
}

// BRANCH_NAME takes precedence over git, even when set to an empty string. A merge is tested
// before a detached HEAD, and the tag description is used only for the latter.
std::string KivVersion::get_git_branch() {
  try {
    std::string found;
    if (const char* env = std::getenv("BRANCH_NAME")) {
      found = env;
    } else if (support::subprocess::run(GIT_DETECT_MERGE_IN_PROGRESS).status == 0) {
      found = "MERGE";
    } else if (support::subprocess::run(GIT_DETECT_DETACHED_HEAD).status != 0) {
      found = git_output(GIT_SHOW_TAGS);
    } else {
      found = git_output(GIT_SHOW_BRANCH_CMD);
    }
    logline(logging::DEBUG, "git branch is " + found);
    return found;
  } catch (const std::exception&) {
    return "unknown";
  }
}

std::optional<std::string> KivVersion::get_git_run_number() {
  const char* env = std::getenv("GITHUB_RUN_NUMBER");
  logline(logging::DEBUG, std::string("run number is ") + (env ? env : "None"));
  if (!env) return std::nullopt;
  return std::string(env);
}

// The home folder decides first, so "/root/" gives "root" whatever the user variables say.
// SUDO_USER comes before USER to name the person who invoked sudo.
std::string KivVersion::get_user() {
  std::string home;
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid())) {
    home = pw->pw_dir ? pw->pw_dir : "";
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string found;
  if (home == "/root") found = "root";
  else if (const char* sudo = std::getenv("SUDO_USER")) found = sudo;
  else if (const char* u = std::getenv("USER")) found = u;
  else found = "kivuser";
  logline(logging::DEBUG, "user is " + found);
  return found;
}

std::string KivVersion::get_release_stage() const { return release_stage_of(branch); }

// With run number 12 on main this gives "v1.006-12-beta"; without a run number the user takes its
// place. It also sets build as a side effect, which is why it is not const.
std::string KivVersion::get_version_full() {
  std::string text;
  if (run_number) {
    build = "github";
    text = "v" + three_decimals(VERSION) + "-" + *run_number + "-" + release_stage;
  } else {
    build = "dev";
    text = "v" + three_decimals(VERSION) + "-" + user + "-" + release_stage;
  }
  logline(logging::INFO, "current version is " + text);
  return text;
}

// Without a run number only the base number is returned, and build keeps its earlier value.
std::string KivVersion::get_version_pep() {
  std::string text = support::pyformat::float_repr(VERSION);
  if (!run_number) return text;
  build = "github";
  return text + "." + *run_number;
}

std::string KivVersion::get_version_short() const {
  if (release_stage == "prod") {
    logline(logging::DEBUG, "current version is latest");
    return "latest";
  }
  logline(logging::DEBUG, "current version is " + release_stage);
  return release_stage;
}

// Returns a compiled-in constant, so neither git nor the environment is consulted, and it can
// differ from a freshly built record.
std::string KivVersion::get_version() { return version::KIV_FULL_VERSION; }

std::string KivVersion::read_version_file(const std::string& primary) {
  auto regular = [](const std::string& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
  };
  const std::string path = regular(primary) ? primary : std::string("bin/") + kiv_version_filename;
  std::ifstream in;
  // Opening only regular files leaves the stream closed for a folder or a missing path, which the
  // check below reports as unreadable. An empty file is no failure and yields an empty string.
  if (regular(path)) in.open(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    std::string why = "OSError: cannot read " + path;
    logline(logging::ERROR, path + " not available", &why);
    return "unknown-unidentified";
  }
  logline(logging::INFO, "version is " + text);
  return strip(text);
}

void stamp(const std::vector<std::string>& args, const std::string& folder) {
  KivVersion record;
  const std::string first = args.empty() ? std::string() : args.front();
  // Only the first argument is looked at, and each print option returns before anything is
  // written.
  if (first == "-short") { std::cout << record.get_version_short() << "\n"; return; }
  if (first == "-full") { std::cout << record.get_version_full() << "\n"; return; }
  if (first == "-stage") { std::cout << record.get_release_stage() << "\n"; return; }
  if (first == "-pep") { std::cout << record.get_version_pep() << "\n"; return; }

  KivVersion fresh;
  const std::string full = fresh.get_version_full(), shrt = fresh.get_version_short(),
                    stage = fresh.get_release_stage(), pep = fresh.get_version_pep();
  const std::pair<const char*, std::string> lines[] = {
      {"KIV_FULL_VERSION", full},
      {"KIV_SHORT_VERSION", shrt},
      {"KIV_STAGE", stage},
      {"KIV_PEP", pep},
      {"KIV_SRV_FULL_TAG", std::string(KIV_SRV_TAG_PREFIX) + ":" + full},
      {"KIV_SRV_SHORT_TAG", std::string(KIV_SRV_TAG_PREFIX) + ":" + shrt}};
  // Both texts are complete before the first write. They carry the same names and values, quoted
  // in one and bare in the other.
  std::string constants, env;
  for (const auto& [name, value] : lines) {
    constants += std::string(name) + " = \"" + value + "\"\n";
    env += std::string(name) + "=" + value + "\n";
  }
  support::fs::write_output(folder + kiv_version_filename, full + "\n");
  support::fs::write_output(folder + version_filename, constants);
  support::fs::write_output(folder + env_filename, env);
}

void run(const std::vector<std::string>& args) { stamp(args, version_folder()); }

}  // namespace tessaro::core::kiv_version
