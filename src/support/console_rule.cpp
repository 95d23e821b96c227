#include "support/console_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.h"

namespace tessaro::support::console_rule {

namespace {

struct Id {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Id of(const struct stat& st) {
  Id id;
  if (!S_ISREG(st.st_mode)) return id;
  id.regular = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

Id descriptor(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? of(st) : Id{};
}

Id named(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? of(st) : Id{};
}

bool same(const Id& x, const Id& y) { return x.regular && y.regular && x.dev == y.dev && x.ino == y.ino; }

// What a word may name: itself, and for an option word the value it may
// carry ("--input=run.json", "-irun.json").
std::vector<std::string> candidates(const std::string& word) {
  std::vector<std::string> names{word};
  if (word.size() > 1 && word[0] == '-') {
    const auto eq = word.find('=');
    if (eq != std::string::npos) names.push_back(word.substr(eq + 1));
    if (word.size() > 2 && word[1] != '-') names.push_back(word.substr(2));
  }
  return names;
}

// "/dev/stdout", "/dev/fd/2", a link to one: the console stream itself,
// which an output may name to be written there.
bool names_the_console(const std::string& name) {
  const fs::OutputTarget t = fs::output_target(name);
  return t.kind == fs::OutputTarget::Kind::descriptor && (t.fd == STDOUT_FILENO || t.fd == STDERR_FILENO);
}

void say(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void silence(int fd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, fd);
  ::close(null);
}

}  // namespace

std::vector<Clash> clashes(const std::vector<std::string>& words) {
  std::vector<Clash> found;
  const Id input = descriptor(STDIN_FILENO);
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const Id console = descriptor(fd);
    if (!console.regular) continue;
    Clash c;
    c.fd = fd;
    c.stream = fd == STDOUT_FILENO ? "standard output" : "standard error";
    bool hit = same(console, input);
    for (std::size_t i = 0; !hit && i < words.size(); ++i)
      for (const std::string& name : candidates(words[i]))
        if (same(console, named(name)) && !names_the_console(name)) {
          c.file = name;
          hit = true;
          break;
        }
    if (hit) found.push_back(c);
  }
  return found;
}

std::string describe(const Clash& c) {
  return "will not write " + c.stream + ": it is the same file as " +
         (c.file.empty() ? std::string("the file standard input reads") : c.file + ", which the command line names");
}

bool allows(const std::vector<std::string>& words, const std::function<std::string(const Clash&)>& line) {
  const std::vector<Clash> found = clashes(words);
  if (found.empty()) return true;
  for (const Clash& c : found) silence(c.fd);
  if (found.size() == 1) say(found.front().fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO, line(found.front()) + "\n");
  return false;
}

std::string plain_line(const std::string& program, const Clash& c) { return program + ": error: " + describe(c); }

}  // namespace tessaro::support::console_rule
