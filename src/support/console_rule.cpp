/*
 * Compares the files behind descriptors 1 and 2 with standard input's file and the files a command
 * line names, going by device and inode rather than by spelling. clashes() only looks; allows()
 * calls it, silences the streams it found and prints at most one line. The looking must come
 * first: once a stream points at /dev/null it is no regular file, and its match with a named file
 * can no longer be found.
 */
#include "support/console_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/fs.h"

namespace tessaro::support::console_rule {

namespace {

// The default value stands for "no file to protect" and matches nothing. Inode numbers repeat
// across file systems, so the device is kept too.
struct Id {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Terminals, pipes and /dev/null give the empty Id, so a shell session with all three streams on
// one terminal is no clash.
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

// stat follows symbolic links, so a link to the table counts as the table. A name that does not
// exist yet gives the empty Id.
Id named(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 ? of(st) : Id{};
}

// Without the regular test two empty Ids would match, both being device 0, inode 0.
bool same(const Id& x, const Id& y) { return x.regular && y.regular && x.dev == y.dev && x.ino == y.ino; }

// The console stream a name leads to ("/dev/stdout", "/dev/fd/2", a link
// to one): 1 or 2, else -1. An output may name one to be written there.
int console_named(const std::string& name) {
  const fs::OutputTarget t = fs::output_target(name);
  const bool console =
      t.kind == fs::OutputTarget::Kind::descriptor && (t.fd == STDOUT_FILENO || t.fd == STDERR_FILENO);
  return console ? t.fd : -1;
}

const char* stream_of(int fd) { return fd == STDOUT_FILENO ? "standard output" : "standard error"; }

void say(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  // A write may take only part of the text, so the rest is tried again; a real failure ends it
  // quietly.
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

Files updated(const std::string& path) {
  Files files;
  files.inputs.push_back(path);
  files.outputs.push_back(path);
  return files;
}

Files words_as_files(const std::vector<std::string>& words, const std::string& refusal) {
  // A name of a console stream may well be an output's ("-o /dev/stdout"):
  // not knowing, the rule does not read it as an input.
  Files files;
  files.words_only = true;
  files.refusal = refusal;
  // An option's value stays in: "-o a.py t.csv" gives the inputs a.py and t.csv.
  for (const std::string& w : words)
    if (!w.empty() && w[0] != '-' && console_named(w) < 0) files.inputs.push_back(w);
  return files;
}

std::vector<Clash> clashes(const Files& files) {
  std::vector<Clash> found;
  // Keeps one clash per stream, so the first reason found wins and the result holds two at most.
  const auto taken = [&](int fd) {
    return std::any_of(found.begin(), found.end(), [&](const Clash& c) { return c.fd == fd; });
  };
  // This holds even where the stream is a terminal or pipe; only the second pass needs a regular
  // file.
  for (const std::string& name : files.inputs)
    if (const int fd = console_named(name); fd >= 0 && !taken(fd))
      found.push_back({fd, stream_of(fd), name, Clash::Kind::input_is_console, files.refusal});
  const Id input = descriptor(STDIN_FILENO);
  // An output that names a console stream is written there, as asked; an
  // input that does is read from whatever file that stream is.
  const auto named_one = [](const Id& console, const std::vector<std::string>& names,
                            bool outputs) -> const std::string* {
    // With "-o /dev/stdout > a.txt", stat on the name finds a.txt, the very file of descriptor 1;
    // the exception for outputs keeps that from being a clash.
    for (const std::string& name : names)
      if (same(console, named(name)) && !(outputs && console_named(name) >= 0)) return &name;
    return nullptr;
  };
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const Id console = descriptor(fd);
    if (!console.regular || taken(fd)) continue;
    if (same(console, input)) {
      found.push_back({fd, stream_of(fd), "", Clash::Kind::standard_input, files.refusal});
    } else if (const std::string* in = named_one(console, files.inputs, false)) {
      // A path that is both input and output, as from updated(), is reported here as read.
      found.push_back({fd, stream_of(fd), *in, files.words_only ? Clash::Kind::named : Clash::Kind::reads,
                       files.refusal});
    } else if (const std::string* out = named_one(console, files.outputs, true)) {
      found.push_back({fd, stream_of(fd), *out, Clash::Kind::writes, files.refusal});
    }
  }
  return found;
}

namespace {

std::string clash_text(const Clash& c) {
  switch (c.kind) {
    case Clash::Kind::input_is_console:
      return "will not read " + c.file + ": it is the same file as " + c.stream;
    case Clash::Kind::standard_input:
      return "will not write " + c.stream + ": it is the same file as the file standard input reads";
    case Clash::Kind::named:
      return "will not write " + c.stream + ": it is the same file as " + c.file + ", named on the command line";
    case Clash::Kind::reads:
    case Clash::Kind::writes:
      break;
  }
  return "will not write " + c.stream + ": it is the same file as " + c.file + ", which the run " +
         (c.kind == Clash::Kind::reads ? "reads" : "writes");
}

}  // namespace

std::string describe(const Clash& c) {
  // The program ends here, before its parser would say why it refuses the
  // line: the reason goes with this line.
  return c.refusal.empty() ? clash_text(c) : clash_text(c) + "; the command line itself is refused: " + c.refusal;
}

void silence(const std::vector<Clash>& found) {
  for (const Clash& c : found) silence(c.fd);
}

bool allows(const Files& files, const std::function<std::string(const Clash&)>& line) {
  const std::vector<Clash> found = clashes(files);
  if (found.empty()) return true;
  silence(found);
  // With two clashes both streams are already silenced, so line is not even called.
  if (found.size() == 1) say(found.front().fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO, line(found.front()) + "\n");
  return false;
}

std::string plain_line(const std::string& program, const Clash& c) { return program + ": error: " + describe(c); }

}  // namespace tessaro::support::console_rule
