// The local session's file moves and checksums, and a local run through the
// facade with the real capacity tool.
#include "velmora/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/csv.h"
#include "support/fs.h"
#include "support/pyjson.h"
#include "velmora/errors.h"
#include "velmora/meter.h"
#include "velmora/rpcserver.h"
#include "velmora/virtualos.h"

namespace v = tessaro::velmora;

namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read(const std::string& path) { return tessaro::support::csv::read_file(path); }
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class LocalSession : public ::testing::Test {
 protected:
  tessaro::support::fs::ScratchDir tmp{"localsess"};
  std::string user() { return tmp.path() + "/user"; }
  void SetUp() override { ::mkdir(user().c_str(), 0700); }
};

TEST_F(LocalSession, Checksums) {
  write(user() + "/abc", "abc");
  write(user() + "/empty", "");
  EXPECT_EQ(v::file_crc32(user() + "/abc"), "352441c2");
  EXPECT_EQ(v::file_crc32(user() + "/empty"), "00000000");
  EXPECT_EQ(v::file_crc32(user() + "/missing"), "00000000");
  EXPECT_EQ(v::file_crc32(user()), "00000000");
}

TEST_F(LocalSession, WorkingFolderIsPrivateAndFixedFacts) {
  v::LocalMeter s(tmp.path(), "tk");
  struct stat st;
  ASSERT_EQ(::stat(s.workingdir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.workingdir().rfind(tmp.path() + "/local" + std::to_string(::getpid()), 0), 0u);
  EXPECT_EQ(s.templatedir(), s.workingdir() + "/templates");
  EXPECT_FALSE(present(s.templatedir()));
  EXPECT_EQ(s.getToken(), "tk");
  EXPECT_EQ(s.getRPCport(), -1);
  EXPECT_EQ(s.getPort(), -1);
  EXPECT_EQ(s.getActualServer(), "localhost");
  EXPECT_TRUE(s.login());
  EXPECT_THROW(s.terminate(), v::ConnectionError);
  EXPECT_THROW(s.change_passwd(), v::ConnectionError);
  // Two sessions never share a folder.
  v::LocalMeter other(tmp.path(), "tk");
  EXPECT_NE(other.workingdir(), s.workingdir());
}

TEST_F(LocalSession, UploadCopiesSoToolRewritesNeverReachTheUsersFile) {
  v::LocalMeter s(tmp.path(), "");
  std::string mine = user() + "/table one.csv";
  write(mine, "1,2,0\n");
  EXPECT_FALSE(s.exists(mine));
  EXPECT_TRUE(s.upload(mine));
  EXPECT_TRUE(s.exists(mine));
  EXPECT_FALSE(s.upload(mine));  // same content: nothing to do
  std::string there = s.workingdir() + "/table one.csv";
  write(there, "rewritten by a tool\n");
  EXPECT_EQ(read(mine), "1,2,0\n");
  EXPECT_FALSE(s.exists(mine));
  EXPECT_TRUE(s.upload(mine));  // replaces the tool's result
  EXPECT_EQ(read(there), "1,2,0\n");
  EXPECT_EQ(s.remote_crc32("table one.csv"), v::file_crc32(mine));
  EXPECT_EQ(s.remote_crc32("absent.csv"), "00000000");
  try {
    s.upload(user() + "/nope.csv");
    FAIL();
  } catch (const v::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Quantor: file " + user() + "/nope.csv not found");
  }
  // An empty file whose name is absent counts as already there.
  write(user() + "/e.csv", "");
  EXPECT_FALSE(s.upload(user() + "/e.csv"));
  EXPECT_TRUE(s.exists(user() + "/e.csv"));
}

TEST_F(LocalSession, DownloadCopiesOutOfTheWorkingFolder) {
  v::LocalMeter s(tmp.path(), "");
  write(s.workingdir() + "/model.pt", "weights");
  s.download("model.pt", user() + "/got.pt");
  EXPECT_EQ(read(user() + "/got.pt"), "weights");
  write(user() + "/got.pt", "old and longer text");
  s.download("model.pt", user() + "/got.pt");
  EXPECT_EQ(read(user() + "/got.pt"), "weights");
  try {
    s.download("absent.pt", user() + "/x");
    FAIL();
  } catch (const v::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Quantor: File not found: " + s.workingdir() + "/absent.pt");
  }
  EXPECT_FALSE(present(user() + "/x"));
}

// A download onto a link writes the file the link leads to, keeping its
// permissions, and one onto a device writes through it: neither name is
// replaced by a file of its own, and nothing is left beside them.
TEST_F(LocalSession, DownloadKeepsWhatTheDestinationIs) {
  v::LocalMeter s(tmp.path(), "");
  write(s.workingdir() + "/model.pt", "weights");
  write(user() + "/real.pt", "old");
  ::chmod((user() + "/real.pt").c_str(), 0640);
  ASSERT_EQ(::symlink("real.pt", (user() + "/link.pt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (user() + "/null").c_str()), 0);
  s.download("model.pt", user() + "/link.pt");
  s.download("model.pt", user() + "/null");
  struct stat st;
  ASSERT_EQ(::lstat((user() + "/link.pt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read(user() + "/real.pt"), "weights");
  ASSERT_EQ(::stat((user() + "/real.pt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::lstat((user() + "/null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(user())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.pt", "null", "real.pt"}));
}

TEST_F(LocalSession, WipeRemovesFolderAndLogButNotInputs) {
  v::LocalMeter s(tmp.path(), "");
  std::string mine = user() + "/in.csv";
  write(mine, "1,0\n");
  s.upload(mine);
  s.prepareTemplates();
  s.finishTemplates();
  write(s.workingdir() + ".log", "log");
  s.wipe();
  EXPECT_FALSE(present(s.workingdir()));
  EXPECT_FALSE(present(s.workingdir() + ".log"));
  EXPECT_EQ(read(mine), "1,0\n");
  EXPECT_THROW(s.wipe(), v::FileNotFoundError);

  v::LocalMeter t(tmp.path(), "");
  ::mkdir((t.workingdir() + "/extra").c_str(), 0700);
  t.wipe();  // the folder it cannot remove stays, silently
  EXPECT_TRUE(present(t.workingdir() + "/extra"));
}

// A tool still at work when the run ends (given up on a signal) may put
// its outputs into the working folder while the folder is wiped: nothing
// of it outlives the wipe, however the two meet.
TEST_F(LocalSession, WipeLeavesNothingOfAWriterStillAtWork) {
  for (int round = 0; round < 20; ++round) {
    v::LocalMeter s(tmp.path(), "");
    std::atomic<int> written{0};
    std::atomic<bool> wiped{false};
    std::thread writer([dir = s.workingdir(), &written, &wiped] {
      // Until a write fails (the folder is gone) or one more after the wipe.
      for (bool last = false; !last;) {
        last = wiped.load();
        try {
          tessaro::support::fs::write_output(dir + "/val.csv", "1.0,0.0\n");
        } catch (...) {
          return;
        }
        ++written;
      }
    });
    while (written.load() < 3) std::this_thread::yield();
    s.wipe();
    wiped = true;
    writer.join();
    EXPECT_FALSE(present(s.workingdir())) << "round " << round;
  }
}

// The backend's libraries are its own: a python3 without numpy (or none at
// all) does not stop a local run.
TEST(LibraryChecks, TheBackendsOwnLibrariesNotThePython3s) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  tessaro::support::fs::ScratchDir nothing("nopython");
  ::setenv("PATH", nothing.path().c_str(), 1);
  EXPECT_TRUE(v::checkLibraries(false).empty());
  EXPECT_FALSE(v::hasPIP());
  ::setenv("PATH", path.c_str(), 1);
}

// A local run: dontconnect, then the data meter through the facade answers
// what the capacity tool prints for the same table.
TEST(LocalRun, DatameterThroughTheFacade) {
  tessaro::support::fs::ScratchDir tmp("localrun");
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  testing::internal::CaptureStdout();
  v::Meter::dontconnect("", 8080, false);
  std::string shown = testing::internal::GetCapturedStdout();
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(shown.rfind(v::rpcserver::about() + "\nRunning locally.\n", 0), 0u) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 1), "\n");
  EXPECT_EQ(shown.find("GPU"), std::string::npos);  // a diagnostic: standard error

  std::string table = tmp.path() + "/iris_clean.csv";
  write(table, read(std::string(TESSARO_SOURCE_DIR) + "/tests/data/iris_clean.csv"));
  std::string got = v::Meter::datameter(table, true, true);
  auto meter = tessaro::support::pyjson::loads(got);
  EXPECT_EQ(meter.at("instances"), 150);
  EXPECT_EQ(meter.at("classes"), 3);

  // The same tool run on its own on a copy prints the same JSON.
  std::string copy_dir = tmp.path() + "/copy";
  ::mkdir(copy_dir.c_str(), 0700);
  write(copy_dir + "/iris_clean.csv", read(table));
  auto job = v::virtualos::Popen({"capacity", "-inputfile", copy_dir + "/iris_clean.csv", "-json"});
  EXPECT_EQ(job->communicate().at(0), got);

  EXPECT_EQ(v::Meter::version(), 0.991);
  auto* local = dynamic_cast<v::LocalMeter*>(v::meter::state().quantor.get());
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(present(local->workingdir() + "/model.vlm"));  // the tool worked in the user folder
  EXPECT_TRUE(present(local->workingdir() + ".log"));
  EXPECT_FALSE(v::Meter::wipe());
  EXPECT_FALSE(present(local->workingdir()));
  v::meter::state() = {};
}

}  // namespace

namespace {

TEST(FacadeClean, CleansThroughTheStrictCleaner) {
  tessaro::support::fs::ScratchDir tmp("facadeclean");
  write(tmp.path() + "/t.csv", "a,b,class\n1,2,x\n3,4,y\n5,6,x\n");
  auto r = v::Meter::clean(tmp.path() + "/t.csv", tmp.path() + "/out.csv");
  EXPECT_EQ(r.n_instances, 3);
  EXPECT_EQ(r.n_classes, 2);
  EXPECT_FALSE(read(tmp.path() + "/out.csv").empty());
}

}  // namespace
