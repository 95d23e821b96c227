/*
 * Checks how a version record is worked out from the environment and how it is stamped into files.
 * A record takes its inputs when it is constructed, so a test sets the variables first and
 * declares a KivVersion after. The fixture clears the variables it tracks, hands out a scratch
 * folder and puts the old values back at the end. Environment, working directory and the shared
 * record belong to the whole process, so a test that changes PATH or the folder has to restore it
 * itself.
 */
#include "core/kiv_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/logging.h"

namespace {

namespace kv = tessaro::core::kiv_version;
using kv::KivVersion;

// A file that cannot be opened reads as empty text, so a missing output shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test sets the environment it needs and leaves none behind.
class Version : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"BRANCH_NAME", "GITHUB_RUN_NUMBER", "SUDO_USER", "USER", "HOME"}) {
      const char* old = std::getenv(v);
      // An unset variable is kept as nullopt, apart from one set to empty text, because the two
      // can give different version strings.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    setenv("HOME", "/home/someone", 1);
    // mkdtemp() writes the chosen name over the X's, so the template must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/tessaro-vertest-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // rmdir() removes only empty folders: a test that writes a file under a new name has to add it
    // here, or the scratch folder stays behind.
    for (const char* f : {"kiv_version.txt", "version.cpp", "version.env", "bin/kiv_version.txt"})
      ::unlink((dir_ + "/" + f).c_str());
    ::rmdir((dir_ + "/bin").c_str());
    ::rmdir(dir_.c_str());
    tessaro::core::logging::reset();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string dir_;
};

TEST(ReleaseStage, FollowsTheBranchName) {
  // Letter case counts: main is beta, Main is alpha. The v need not come first, as refs-tags-v2.0
  // is prod, and the empty name falls to alpha.
  const std::pair<const char*, const char*> cases[] = {
      {"main", "beta"},       {"master", "beta"},        {"beta", "beta"},       {"Main", "alpha"},
      {"qa", "alpha"},        {"version-bump", "prod"},  {"v1.006", "prod"},     {"refs-tags-v2.0", "prod"},
      {"MERGE", "alpha"},     {"unknown", "alpha"},      {"", "alpha"}};
  for (const auto& [branch, stage] : cases) EXPECT_EQ(kv::release_stage_of(branch), stage) << branch;
}

TEST_F(Version, ReleaseBuildStrings) {
  setenv("BRANCH_NAME", "v1.006", 1);
  setenv("GITHUB_RUN_NUMBER", "19", 1);
  KivVersion r;
  EXPECT_EQ(r.branch, "v1.006");
  EXPECT_EQ(r.version_full, "v1.006-19-prod");
  EXPECT_EQ(r.version_short, "latest");
  // The PEP form drops the leading v and the stage and adds the run number after a dot: v1.006 and
  // 19 give 1.006.19.
  EXPECT_EQ(r.get_version_pep(), "1.006.19");
  EXPECT_EQ(r.build, "github");
}

TEST_F(Version, DeveloperBuildStrings) {
  struct Case {
    const char* branch;
    const char* sudo_user;  // nullptr: unset
    const char* user;
    const char* home;
    const char* full;
  };
  // With no run number the middle part names the user. Neither SUDO_USER nor USER gives kivuser;
  // an empty SUDO_USER still wins over bob and leaves two dashes in a row; a HOME of /root/ gives
  // root although alice and bob are both set.
  const Case cases[] = {
      {"master", nullptr, nullptr, "/home/someone", "v1.006-kivuser-beta"},
      {"qa", "", "bob", "/home/someone", "v1.006--alpha"},
      {"qa", nullptr, "bob", "/home/someone", "v1.006-bob-alpha"},
      {"main", "alice", "bob", "/root/", "v1.006-root-beta"},
  };
  for (const auto& c : cases) {
    setenv("BRANCH_NAME", c.branch, 1);
    if (c.sudo_user) setenv("SUDO_USER", c.sudo_user, 1); else unsetenv("SUDO_USER");
    if (c.user) setenv("USER", c.user, 1); else unsetenv("USER");
    setenv("HOME", c.home, 1);
    KivVersion r;
    EXPECT_EQ(r.version_full, c.full);
    EXPECT_EQ(r.build, "dev");
    EXPECT_EQ(r.get_version_pep(), "1.006");
    EXPECT_EQ(r.version_short, r.release_stage);
  }
}

TEST_F(Version, EmptyBranchNameIsTakenAsIs) {
  setenv("BRANCH_NAME", "", 1);
  KivVersion r;
  EXPECT_EQ(r.branch, "");
  EXPECT_EQ(r.release_stage, "alpha");
}

TEST_F(Version, OutsideARepositoryOrWithoutGit) {
  std::string cwd = get_current_dir_name();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  KivVersion outside;
  EXPECT_EQ(outside.branch, "") << "git describe prints nothing outside a repository";
  const char* path = std::getenv("PATH");
  std::string saved_path = path ? path : "";
  // The scratch folder holds no git, so the command cannot be run at all and the branch is
  // "unknown", not the empty answer above. PATH goes back before the next assertion, which could
  // leave the test early.
  setenv("PATH", dir_.c_str(), 1);
  KivVersion no_git;
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(no_git.branch, "unknown");
  EXPECT_EQ(no_git.release_stage, "alpha");
}

TEST_F(Version, SharedRecordIsTheNewest) {
  setenv("BRANCH_NAME", "master", 1);
  KivVersion& first = KivVersion::getInstance();
  EXPECT_EQ(&first, &KivVersion::getInstance());
  setenv("BRANCH_NAME", "v2", 1);
  // Constructing a record is enough to make it the one getInstance() answers; nothing is assigned.
  KivVersion newer;
  EXPECT_EQ(KivVersion::getInstance().branch, "v2");
}

TEST_F(Version, ShippedAndFileVersions) {
  EXPECT_EQ(KivVersion::get_version(), "v1.006-19-prod");
  std::ofstream(dir_ + "/kiv_version.txt") << "v1.006-19-prod\n";
  EXPECT_EQ(KivVersion::read_version_file(dir_ + "/kiv_version.txt"), "v1.006-19-prod");

  std::string cwd = get_current_dir_name();
  // The fallback bin/kiv_version.txt is looked up from the working directory, so the test moves to
  // the scratch folder, where that file is first absent and then written.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  tessaro::core::logging::basic_config({tessaro::core::logging::ERROR,
                                        tessaro::core::logging::Layout::Plain, ""});
  ::testing::internal::CaptureStderr();
  std::string none = KivVersion::read_version_file(dir_ + "/absent.txt");
  std::string err = ::testing::internal::GetCapturedStderr();
  ::mkdir("bin", 0755);
  std::ofstream("bin/kiv_version.txt") << "  v9-beta \n";
  std::string fallback = KivVersion::read_version_file(dir_ + "/absent.txt");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(none, "unknown-unidentified");
  // Only the start is compared, so more error output may follow this line.
  EXPECT_EQ(err.rfind("ERROR:kiv_version:bin/kiv_version.txt not available\n", 0), 0u) << err;
  EXPECT_EQ(fallback, "v9-beta");
}

TEST_F(Version, StampingWritesThreeFilesOrPrintsOneValue) {
  setenv("BRANCH_NAME", "v1.006", 1);
  setenv("GITHUB_RUN_NUMBER", "19", 1);
  const std::string folder = dir_ + "/";
  ::testing::internal::CaptureStdout();
  // Two switches still print a single value, here the full version.
  kv::stamp({"-full", "-short"}, folder);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "v1.006-19-prod\n");
  EXPECT_NE(::access((folder + "kiv_version.txt").c_str(), F_OK), 0) << "printing writes no file";

  // Switches are matched by case: -FULL is not -full, so it writes the files just as an empty list
  // does. The stale line shows that version.env is replaced and not appended to.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-FULL"}}) {
    std::ofstream(folder + "version.env") << "stale line that must go\n";
    ::testing::internal::CaptureStdout();
    kv::stamp(args, folder);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(slurp(folder + "kiv_version.txt"), "v1.006-19-prod\n");
    EXPECT_EQ(slurp(folder + "version.cpp"),
              "KIV_FULL_VERSION = \"v1.006-19-prod\"\nKIV_SHORT_VERSION = \"latest\"\n"
              "KIV_STAGE = \"prod\"\nKIV_PEP = \"1.006.19\"\n"
              "KIV_SRV_FULL_TAG = \"tessaro/kiv_srv:v1.006-19-prod\"\n"
              "KIV_SRV_SHORT_TAG = \"tessaro/kiv_srv:latest\"\n");
    // The same six values as in version.cpp, but with no quotes and no spaces around the equals
    // sign.
    EXPECT_EQ(slurp(folder + "version.env"),
              "KIV_FULL_VERSION=v1.006-19-prod\nKIV_SHORT_VERSION=latest\nKIV_STAGE=prod\n"
              "KIV_PEP=1.006.19\nKIV_SRV_FULL_TAG=tessaro/kiv_srv:v1.006-19-prod\n"
              "KIV_SRV_SHORT_TAG=tessaro/kiv_srv:latest\n");
  }
}

}  // namespace
