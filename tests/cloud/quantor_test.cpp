// The cloud session object on its own: password rules, the usage header
// set, the login override, and file transfers against the stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/log.h"
#include "standin.h"
#include "support/fs.h"
#include "velmora/cloud_records.h"
#include "velmora/cloudconnect.h"
#include "velmora/https.h"
#include "velmora/errors.h"
#include "velmora/local.h"

namespace {

namespace fsys = std::filesystem;
namespace cc = tessaro::velmora::cloudconnect;
namespace log = tessaro::core::log;
using tessaro::velmora::Quantor;

// The two refusals fail on different rules: nine characters miss the length limit, while
// "abcdefghij" has the required ten and fails on strength alone. The scores are compared exactly
// as doubles, so a change in the order of the arithmetic can break the 16.67 case. The empty,
// one-character and repeated-character inputs must score a plain zero, not a division error.
TEST(PasswordRules, StrengthAndLength) {
  EXPECT_EQ(cc::passwd_strength(""), 0.0);
  EXPECT_EQ(cc::passwd_strength("x"), 0.0);
  EXPECT_EQ(cc::passwd_strength("abc"), 16.666666666666668);
  EXPECT_EQ(cc::passwd_strength("aaaaaaaaaa"), 0.0);
  EXPECT_GT(cc::passwd_strength("a\xe4\xb8\x80"), 100.0);  // far-apart code points score above 100
  EXPECT_FALSE(cc::check_passwd_complexity("qZ8#mW2!v"));  // 9 characters: too short however strong
  EXPECT_TRUE(cc::check_passwd_complexity("qZ8#mW2!vL"));   // 10 are enough when strong
  EXPECT_FALSE(cc::check_passwd_complexity("abcdefghij"));
  EXPECT_EQ(cc::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// A lone data file gives build_RF. The switch -measureonly wins over -f NN, QC gives no activity
// at all, and NN after -target still gives build_NN although -f named DT. Letter case matters:
// LOGIN gives login, but Login falls back to build_RF.
TEST(UsageHeaders, ActivityWordFromTheCommandLine) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> activity;
  } cases[] = {{{"data.csv"}, "build_RF"},
               {{"data.csv", "-f", "NN"}, "build_NN"},
               {{"data.csv", "-f", "QC"}, std::nullopt},
               {{"data.csv", "-measureonly", "-f", "NN"}, "measure"},
               {{"data.csv", "-f", "DT", "-target", "NN"}, "build_NN"},
               {{"data.csv", "--forcemodel", "NN"}, "build_RF"},
               {{"Login"}, "build_RF"},
               {{"LOGIN"}, "login"},
               {{"wipe"}, "wipe"}};
  // get_command takes no argument and reads the command last recorded in the log, so the log is
  // cleared and refilled before each call.
  for (const auto& c : cases) {
    log::reset();
    log::command(c.words);
    EXPECT_EQ(Quantor::get_command(), c.activity) << c.words.back();
  }
}

TEST(UsageHeaders, BeforeSignInAndWithAMeasurement) {
  log::reset();
  log::command({"data.csv", "-measureonly"});
  Quantor q("localhost", 8443);
  EXPECT_EQ(q.url(), "https://localhost:8443/v0");
  // Keeps the names in the order they were built, so the comparison below checks the sequence as
  // well as the set.
  auto names = [](const cc::Headers& h) {
    std::vector<std::string> n;
    for (const auto& kv : h) n.push_back(kv.first);
    return n;
  };
  // The seed with the empty value must not appear in the result, while activity, which has one,
  // goes to the end.
  auto h = q.prepare_server_ping_payload({{"activity", "x"}, {"empty", ""}});
  EXPECT_EQ(names(h), (std::vector<std::string>{"User-Hash", "Loggedin", "Kiv-Distro", "Kiv-Version", "Timestamp",
                                                "Command", "Error-Count", "activity"}));
  // These positions rely on the order just checked: 1 is Loggedin, 5 is Command and 6 is
  // Error-Count.
  EXPECT_EQ(h[1].second, "NO");
  EXPECT_EQ(h[5].second, "measure");
  EXPECT_EQ(h[6].second, "0");
  // A class count of zero must still be sent as "0": only an empty text drops a header, not a zero
  // number.
  log::session("datameter", {{"instances", 150}, {"attributes", 4}, {"classes", 0}});
  log::session("filesize_in_mb", "0.0042");
  h = q.prepare_server_ping_payload({{"Token", "seed"}});
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Token", "seed"}));  // a seed replaces in place
  // Lookup by name frees the rest from header order. A missing header reads as an empty string
  // here and so fails the comparison.
  std::map<std::string, std::string> m(h.begin(), h.end());
  EXPECT_EQ(m["instances"], "150");
  EXPECT_EQ(m["classes"], "0");
  EXPECT_EQ(m["file-size-MB"], "0.0042");
}

// A run of blanks counts as one separator, but a leading blank still yields an empty first field,
// and tabs do not separate. The fields stay text, so "0123" keeps its zero.
TEST(LoginOverride, FieldsAreSplitAtRunsOfBlanks) {
  Quantor q("localhost");
  struct Case {
    const char* value;
    std::vector<std::string> fields;
  } cases[] = {{"a@b  0123 host", {"a@b", "0123", "host"}},
               {" a@b 0123 host", {"", "a@b", "0123", "host"}},
               {"a@b\t0123\thost", {"a@b\t0123\thost"}}};
  for (const auto& c : cases) {
    ::setenv("KIVLOGIN", c.value, 1);
    // The same session object sees each new value, so the variable must be read at every call and
    // not kept from construction.
    EXPECT_EQ(q.calculate_autologin_tuple(), c.fields) << c.value;
  }
  ::unsetenv("KIVLOGIN");
  EXPECT_EQ(q.calculate_autologin_tuple(), (std::vector<std::string>{"", "", "localhost"}));  // no default account
}

// The home key file's path is fixed once per process, from HOME: every
// test of this program shares one home folder, set before the first test.
class OneHome : public ::testing::Environment {
 public:
  // Runs after main has started the tests but before the first fixture is set up, which is early
  // enough for the path to be fixed from this folder.
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  tessaro::support::fs::ScratchDir home{"quantor-home"};
};
// Registration must happen before the tests are run, hence the static initialiser. The framework
// owns the object and deletes it; this pointer is only for reading the folder's path.
OneHome* const one_home = static_cast<OneHome*>(::testing::AddGlobalTestEnvironment(new OneHome));

// A signed-in session against the stand-in, in a folder of its own.
class Transfers : public ::testing::Test {
 protected:
  // Order matters here: the old trust setting is saved before it is replaced, the old home key is
  // removed before the login, and the folder is changed before the login writes a key file into
  // it.
  void SetUp() override {
    // The value is copied into a string because the later setenv may invalidate the pointer that
    // getenv returned.
    if (const char* ca = std::getenv(cc::TEST_CA_ENV)) old_ca = ca;
    // Checked before the removal below: if the path had been fixed from another HOME, the test
    // stops here and no key outside the scratch folder is deleted.
    ASSERT_EQ(cc::HOMEKEYFN(), one_home->home.path() + "/.velmora.key");
    fsys::remove(cc::HOMEKEYFN());
    log::reset();
    ::setenv(cc::TEST_CA_ENV, svc.ca_file().c_str(), 1);
    ::unsetenv("KIVLOGIN");
    old_cwd = fsys::current_path();
    fsys::current_path(dir.path());
    userid = svc.add_user("bo@example.org", "Secret-Pass-99");
    q = std::make_unique<Quantor>("localhost", svc.port());
    // A successful login leaves a key file both in the current folder and in the home folder. The
    // key tests below start from that state.
    ASSERT_TRUE(q->login(std::string("bo@example.org"), std::string("Secret-Pass-99"), true));
  }
  // The trust file belongs to this test's stand-in: later tests of the
  // program must not inherit it.
  void TearDown() override {
    // The process must leave the scratch folder before the fixture's members, and that folder with
    // them, are destroyed.
    fsys::current_path(old_cwd);
    if (old_ca) ::setenv(cc::TEST_CA_ENV, old_ca->c_str(), 1);
    else ::unsetenv(cc::TEST_CA_ENV);
  }
  std::string remote(const std::string& name) { return svc.user_dir(userid) + "/" + name; }

  // Members are destroyed in reverse order, so the session q goes first, while the service it
  // talks to is still up. Keep svc ahead of q.
  standin::AccountService svc;
  tessaro::support::fs::ScratchDir dir{"quantor"};
  fsys::path old_cwd;
  std::optional<std::string> old_ca;
  std::string userid;
  std::unique_ptr<Quantor> q;
};

TEST_F(Transfers, UploadsOnlyWhatTheServiceLacks) {
  // The unnamed stream is closed at the end of the statement, so the content is on disk before the
  // session reads it. The same holds for the other one-line writes in these tests.
  std::ofstream("t.csv") << "1,2,0\n";
  EXPECT_FALSE(q->exists("t.csv"));
  EXPECT_TRUE(q->upload("t.csv"));
  EXPECT_TRUE(q->exists("t.csv"));
  EXPECT_FALSE(q->upload("t.csv"));  // same checksum: not sent again
  std::ofstream("t.csv") << "3,4,1\n";
  EXPECT_TRUE(q->upload("t.csv"));
  // This needs a checksum with at least one letter in it, since upper-casing plain digits changes
  // nothing. Mind that when changing the content of t.csv.
  svc.upper_crc = true;  // a checksum in another form never matches
  EXPECT_TRUE(q->upload("t.csv"));
  svc.upper_crc = false;
  // The folder does not exist on the service yet; the upload has to bring it into being.
  EXPECT_TRUE(q->upload("t.csv", "sub"));
  EXPECT_EQ(tessaro::velmora::file_crc32(remote("sub/t.csv")), tessaro::velmora::file_crc32("t.csv"));

  std::ofstream("empty.csv");  // "00000000", the same as an absent file
  EXPECT_FALSE(q->upload("empty.csv"));
  // A missing local file is an error, whereas a missing remote one merely reads as "00000000".
  EXPECT_THROW(q->upload("missing.csv"), tessaro::velmora::FileNotFoundError);
  EXPECT_EQ(q->remote_crc32("nothing.csv"), "00000000");
}

TEST_F(Transfers, DownloadsReplaceOnlyOnSuccess) {
  std::ofstream(remote("model.vlm")) << "state";
  q->download("model.vlm", "copy.vlm");
  EXPECT_EQ(tessaro::velmora::file_crc32("copy.vlm"), tessaro::velmora::file_crc32(remote("model.vlm")));
  std::ofstream("keep.txt") << "mine";
  EXPECT_THROW(q->download("absent.txt", "keep.txt"), tessaro::velmora::ConnectionError);
  std::ifstream in("keep.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "mine");
  // Unlike 404, which means an absent file, this status must surface as an exception that carries
  // the code.
  svc.crc_status = 503;
  try {
    q->remote_crc32("model.vlm");
    FAIL();
  } catch (const tessaro::velmora::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Quantor.crc32(): connection failed with code: 503");
  }
}

TEST_F(Transfers, KeyFilesAreWrittenPrivateAndStartStopsTheBackend) {
  for (const std::string& key : {std::string(".velmora.key"), cc::HOMEKEYFN()}) {
    ASSERT_TRUE(fsys::exists(key)) << key;
    // The mask keeps the nine permission bits, and the result must be exactly 0600: one extra bit
    // for group or others fails the test.
    EXPECT_EQ(fsys::status(key).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
  }
  // The first call makes the service start a real backend process; the second is answered from
  // what the session remembers, as the request count shows.
  int port = q->getRPCport();
  EXPECT_GT(port, 0);
  EXPECT_EQ(q->getRPCport(), port);  // known: no second start
  EXPECT_EQ(svc.count("/startrpc"), 1);
  EXPECT_TRUE(q->terminate());
  EXPECT_FALSE(svc.backend_running(userid));
  EXPECT_FALSE(q->startrpc());  // signed out by the termination
  // The session still reports the remembered port although the backend is gone, so a port from
  // here does not prove that one is running.
  EXPECT_EQ(q->getRPCport(), port);
  Quantor::logout();
  EXPECT_FALSE(fsys::exists(".velmora.key"));
  EXPECT_FALSE(fsys::exists(cc::HOMEKEYFN()));
}

// ---- what the session reads from outside --------------------------------

namespace cloud = tessaro::velmora::cloud;

// Wraps inner in the given number of objects: two levels around "1" give {"a":{"a":1}}.
std::string nested_object(std::size_t levels, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  return text + inner + std::string(levels, '}');
}

TEST(SessionKeys, ReadOnlyWhenWellFormed) {
  // The enclosing object counts as a level: 199 arrays inside it make 200 and pass, 200 arrays
  // make 201 and are refused.
  const std::string deep199 = std::string(199, '[') + std::string(199, ']');
  const std::string deep200 = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(cloud::read_session_key(R"({"userid":"u","token":"t","x":)" + deep199 + "}").userid, "u");
  // A port written as a string of digits is accepted and becomes a number.
  auto key = cloud::read_session_key(R"({"userid":"u","token":"t","port":"8443","server":"svc.example"})");
  EXPECT_EQ(key.port, 8443);
  EXPECT_EQ(key.server, "svc.example");
  struct Case {
    std::string text, why;
  } refused[] = {
      {R"({"userid":"u","token":"t","x":)" + deep200 + "}", "the session key nests deeper than 200 levels"},
      {nested_object(40000, "1"), "the session key nests deeper than 200 levels"},
      {"not json", "the session key is not JSON"},
      {R"(["u","t"])", "the session key is not a JSON object"},
      {R"({"token":"t"})", "the session key has no userid or token"},
  };
  // A missing exception is recorded without leaving the loop, so one bad case does not hide the
  // rest.
  for (const auto& c : refused) {
    try {
      cloud::read_session_key(c.text);
      ADD_FAILURE() << c.why;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.why);
    }
  }
  // Covers both ends of the range, a sign, trailing text, an empty string, a fraction and the
  // largest unsigned 64-bit number, which must not wrap into something that looks valid.
  for (const char* port : {"0", "65536", "-1", "\"443x\"", "\"\"", "8080.0", "18446744073709551615"})
    EXPECT_THROW(cloud::read_session_key(std::string(R"({"userid":"u","token":"t","port":)") + port + "}"),
                 std::runtime_error)
        << port;
  EXPECT_EQ(cloud::port_number(cloud::Value(65535), "p"), 65535);
  EXPECT_EQ(tessaro::velmora::https::percent_encoded("../a b"), "..%2Fa%20b");
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the logged messages that contain the text, each at most once, so a test can demand that a
// warning appears exactly once.
int messages_with(const std::string& part) {
  int n = 0;
  for (const auto& m : log::report_output()["messages"])
    n += m["blurb"].get<std::string>().find(part) != std::string::npos;
  return n;
}

// A key file in the folder the run starts in may come from anyone: used
// when it is a key for this service, it never replaces or removes the home
// key; a malformed one is refused in one line and the home key signs in.
TEST_F(Transfers, AKeyFileInTheCurrentFolderLeavesTheHomeKeyAlone) {
  const std::string home_key = slurp(cc::HOMEKEYFN());
  const std::string other = svc.add_user("cy@example.org", "Other-Pass-77");
  std::ofstream(".velmora.key") << R"({"userid":")" << other << R"(","token":")" << svc.token_of(other)
                                << R"(","port":)" << svc.port() << R"(,"server":"localhost"})";
  // Login without name or password has to use a key file, and the one in the current folder is
  // tried before the home key.
  Quantor theirs("localhost", svc.port());
  EXPECT_TRUE(theirs.login({}, {}, true));
  EXPECT_EQ(theirs.userid(), other);
  EXPECT_EQ(slurp(cc::HOMEKEYFN()), home_key);

  struct Case {
    std::string text, why;
  } refused[] = {
      {R"({"userid":"u","token":"t","server":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "the session key nests deeper than 200 levels"},
      {"{\"userid\":", "the session key is not JSON"},
      {R"({"userid":"u","token":"t","port":70000})", "the session key's port is not a port number"},
  };
  for (const auto& c : refused) {
    // Clearing the log makes the count of one below belong to this case alone.
    log::reset();
    std::ofstream(".velmora.key") << c.text;
    Quantor mine("localhost", svc.port());
    EXPECT_TRUE(mine.login({}, {}, true)) << c.why;
    EXPECT_EQ(mine.userid(), userid) << c.why;
    EXPECT_EQ(slurp(cc::HOMEKEYFN()), home_key) << c.why;
    EXPECT_EQ(messages_with("Ignoring the session key file .velmora.key in the current folder: " + c.why), 1)
        << log::report_output()["messages"].dump();
  }
}

TEST_F(Transfers, OddBackendPortsAndOversizedRepliesAreRefused) {
  // Each text becomes the rpcport value of the reply. A refused port must not be remembered, or
  // the next round would not ask the service again.
  for (const char* port : {"0", "65536", "-443", "\"443x\"", "null"}) {
    svc.set_rpcport_reply(port);
    EXPECT_THROW(q->getRPCport(), tessaro::velmora::ConnectionError) << port;
  }
  // One message for each reply in the list above; the number must follow the list.
  EXPECT_EQ(messages_with("startrpc exception the backend's rpcport is not a port number"), 5);
  std::ofstream("t.csv") << "1,2,0\n";
  // The file must exist on the service first: an absent one gets a short 404 without the oversized
  // padding.
  ASSERT_TRUE(q->upload("t.csv"));
  svc.huge_crc = true;
  try {
    q->remote_crc32("t.csv");
    ADD_FAILURE();
  } catch (const tessaro::velmora::https::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find(" is larger than 4194304 bytes"), std::string::npos) << e.what();
  }
}

}  // namespace
