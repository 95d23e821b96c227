#include "support/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "../common/bounded.h"

namespace fs = tessaro::support::fs;
namespace stdfs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

// Points $TMPDIR at a folder for one test.
struct TmpdirAt {
  std::string old;
  bool had;
  explicit TmpdirAt(const std::string& dir) {
    const char* o = std::getenv("TMPDIR");
    had = o != nullptr;
    if (had) old = o;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirAt() {
    if (had) ::setenv("TMPDIR", old.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

}  // namespace

TEST(WriteOutput, CreatesAndReplacesLeavingNoTemporary) {
  fs::ScratchDir dir;
  const std::string p = dir.path() + "/a.py";
  const mode_t old_mask = ::umask(022);
  fs::write_output(p, "first");
  ::umask(old_mask);
  EXPECT_EQ(slurp(p), "first");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ::chmod(p.c_str(), 0755);
  fs::write_output(p, std::string("second\0x", 8));
  EXPECT_EQ(slurp(p), std::string("second\0x", 8));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteOutput, FailureNamesPathAndRemovesTemporary) {
  fs::ScratchDir dir;
  const std::string missing = dir.path() + "/no/such/out.txt";
  try {
    fs::write_output(missing, "x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write " + missing + ": No such file or directory");
  }
  // The rename fails when a folder stands at the target path.
  const std::string blocked = dir.path() + "/taken";
  stdfs::create_directory(blocked);
  stdfs::create_directory(blocked + "/inner");
  try {
    fs::write_output(blocked, "x");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(blocked), std::string::npos);
  }
  EXPECT_EQ(entries(dir.path()), 1u);
}

// What the name is stays what it was: a link still points at its file, a
// named pipe's reader gets the text, a regular file is replaced whole.
TEST(WriteOutput, ReplacesOnlyRegularFilesAndWritesThroughTheRest) {
  fs::ScratchDir dir;
  const std::string file = dir.path() + "/real.json", link = dir.path() + "/link.json",
                    dangling = dir.path() + "/dangling.json", pipe = dir.path() + "/pipe";
  fs::write_output(file, "one");
  EXPECT_EQ(slurp(file), "one");
  stdfs::create_symlink("real.json", link);
  fs::write_output(link, "two");
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(slurp(file), "two");
  stdfs::create_symlink("made.json", dangling);
  fs::write_output(dangling, "three");
  EXPECT_TRUE(stdfs::is_symlink(dangling));
  EXPECT_EQ(slurp(dir.path() + "/made.json"), "three");

  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  {
    tessaro::bounded::FifoReader reader(pipe);
    ASSERT_TRUE(reader.opened());
    fs::write_output(pipe, "four");
    EXPECT_EQ(reader.text(), "four");
  }
  EXPECT_TRUE(stdfs::is_fifo(pipe));
  // A pipe nobody reads is not waited for beyond the wait given.
  EXPECT_THROW(fs::write_output(pipe, "five", 0.2), std::runtime_error);
  EXPECT_EQ(entries(dir.path()), 5u);
}

// Through a chain of links the file at its end is replaced whole: the
// links stay, the file keeps its permissions, and a write that fails (past
// a file-size limit here) leaves it as it was, with no new file beside it.
TEST(WriteOutput, LinkedFilesAreReplacedWholeOrNotAtAll) {
  fs::ScratchDir dir;
  const std::string file = dir.path() + "/sub/file", first = dir.path() + "/first", second = dir.path() + "/second";
  stdfs::create_directory(dir.path() + "/sub");
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0640);
  stdfs::create_symlink(file, second);
  stdfs::create_symlink("second", first);
  EXPECT_EQ(fs::output_target(first).kind, fs::OutputTarget::Kind::replace);
  EXPECT_EQ(fs::output_target(first).file, file);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{4, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int err = 0;
  try {
    fs::write_output(first, "longer than four bytes");
  } catch (const fs::WriteError& e) {
    err = e.err;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(entries(dir.path() + "/sub"), 1u);

  fs::write_output(first, "new text");
  EXPECT_EQ(slurp(file), "new text");
  // A table made as a file first is moved in the same way.
  const std::string table = dir.path() + "/made.csv";
  std::ofstream(table) << "a,b\n";
  fs::move_output(table, first);
  EXPECT_EQ(slurp(file), "a,b\n");
  EXPECT_FALSE(stdfs::exists(table));
  EXPECT_TRUE(stdfs::is_symlink(first) && stdfs::is_symlink(second));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path() + "/sub"), 1u);
}

// A name of one of the process's own descriptors, directly or through a
// link, is written at the descriptor as it stands: nothing it held before
// is cut. One open only for reading cannot take an output.
TEST(WriteOutput, OwnDescriptorsAreWrittenAsTheyStand) {
  fs::ScratchDir dir;
  const std::string file = dir.path() + "/held.txt";
  std::ofstream(file) << "kept;";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string by_fd = "/dev/fd/" + std::to_string(fd), link = dir.path() + "/mine";
  stdfs::create_symlink("/proc/self/fd/" + std::to_string(fd), link);
  for (const std::string& name : {by_fd, link}) {
    const fs::OutputTarget t = fs::output_target(name);
    EXPECT_EQ(t.kind, fs::OutputTarget::Kind::descriptor) << name;
    EXPECT_EQ(t.fd, fd) << name;
    EXPECT_EQ(fs::output_error(name), 0) << name;
    fs::write_output(name, "more;");
  }
  EXPECT_EQ(slurp(file), "kept;more;more;");
  EXPECT_TRUE(stdfs::is_symlink(link));
  const int reading = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  EXPECT_EQ(fs::output_error("/proc/self/fd/" + std::to_string(reading)), EBADF);
  ::close(reading);
  ::close(fd);
  // Closed now: the name leads nowhere.
  EXPECT_EQ(fs::output_error(by_fd), ENOENT);
}

TEST(Scratch, FilesAndFoldersAreRemovedByTheirGuards) {
  fs::ScratchDir dir;
  std::string kept;
  {
    fs::ScratchFile f("stub", ".py", dir.path());
    EXPECT_EQ(stdfs::path(f.path()).parent_path(), stdfs::path(dir.path()));
    EXPECT_EQ(stdfs::path(f.path()).filename().string().rfind("stub", 0), 0u);
    EXPECT_EQ(stdfs::path(f.path()).extension(), ".py");
    EXPECT_TRUE(stdfs::exists(f.path()));
    fs::ScratchFile g("keep", "", dir.path());
    kept = g.path();
    g.release();
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_TRUE(stdfs::exists(kept));

  std::string inner;
  {
    TmpdirAt at(dir.path());
    fs::ScratchFile f;
    EXPECT_EQ(stdfs::path(f.path()).parent_path(), stdfs::path(dir.path()));
    fs::ScratchDir sub("work");
    inner = sub.path();
    EXPECT_EQ(stdfs::path(inner).parent_path(), stdfs::path(dir.path()));
    stdfs::create_directories(inner + "/a/b");
    std::ofstream(inner + "/a/b/c.txt") << "x";
  }
  EXPECT_FALSE(stdfs::exists(inner));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Scratch, MissingFolderIsAnError) {
  EXPECT_THROW(fs::ScratchFile("x", "", "/nonexistent/folder"), std::runtime_error);
  TmpdirAt at("/nonexistent/folder");
  EXPECT_THROW(fs::ScratchDir(), std::runtime_error);
}

// A FIFO would wait for a writer for ever and a device read without end:
// only a regular file is read, and only up to the bound.
TEST(ReadRegular, RegularFilesWithinTheBoundOnly) {
  fs::ScratchDir dir;
  const std::string at = dir.path() + "/";
  std::ofstream(at + "small") << "0123456789";
  std::ofstream(at + "empty");
  ASSERT_EQ(::mkfifo((at + "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", at + "zero");
  EXPECT_EQ(fs::read_regular(at + "small", 10), "0123456789");
  EXPECT_EQ(fs::read_regular(at + "empty", 10), "");
  const struct {
    std::string path;
    std::size_t bound;
    std::string says;
  } refused[] = {
      {at + "small", 9, at + "small is larger than 9 bytes"},
      {at + "fifo", 10, "cannot read " + at + "fifo: not a regular file"},
      {at + "zero", 10, "cannot read " + at + "zero: not a regular file"},
      {"/dev/zero", 10, "cannot read /dev/zero: not a regular file"},
      {dir.path(), 10, "cannot read " + dir.path() + ": not a regular file"},
      {at + "missing", 10, "cannot read " + at + "missing: No such file or directory"},
  };
  for (const auto& c : refused) {
    try {
      fs::read_regular(c.path, c.bound);
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
  }
}

// A credential replaces a link at its name instead of following it, and is
// private from its first byte; what the link led to stays as it was.
TEST(WritePrivate, ReplacesALinkAndIsOwnerOnly) {
  fs::ScratchDir dir;
  const std::string at = dir.path() + "/";
  std::ofstream(at + "elsewhere") << "theirs";
  stdfs::create_symlink("elsewhere", at + "key");
  fs::write_private(at + "key", "secret");
  EXPECT_FALSE(stdfs::is_symlink(at + "key"));
  EXPECT_EQ(slurp(at + "key"), "secret");
  EXPECT_EQ(stdfs::status(at + "key").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(slurp(at + "elsewhere"), "theirs");
  EXPECT_EQ(entries(dir.path()), 2u);
}
