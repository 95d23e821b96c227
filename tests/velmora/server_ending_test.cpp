// How tessaro-backend ends on a signal while a job writes into the user's
// folder: every signal that would end the process stops the job, leaves no
// scratch file behind and ends it with one line; the terminate signal keeps
// its two lines and status 0.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "loopback.h"
#include "support/fs.h"
#include "velmora/backend.h"
#include "velmora/errors.h"

namespace v = tessaro::velmora;
using backend_test::BackendProcess;

namespace {

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

bool is_scratch(const std::string& name) {
  return name.front() == '.' || (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0);
}

// A table large enough that splitting it spends a while writing.
void write_table(const std::string& path, int rows) {
  std::ofstream out(path);
  unsigned state = 12345;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 12; ++c) {
      state = state * 1103515245u + 12345u;
      out << (state >> 16) % 1000 << '.' << (state >> 8) % 100 << ',';
    }
    out << r % 3 << '\n';
  }
}

TEST(BackendEndings, EverySignalStopsTheWritingJobRemovesItsScratchAndEndsWithOneLine) {
  tessaro::support::fs::ScratchDir dir("endings");
  const std::string root = dir.path(), user = root + "/users/u1", table = root + "/table.csv";
  backend_test::make_server_folders(root);
  write_table(table, 400000);
  const struct {
    int signum;
    int status;
  } rows[] = {
      {SIGTERM, 0},   {SIGHUP, 129},  {SIGINT, 130},  {SIGQUIT, 131},      {SIGUSR1, 138},
      {SIGUSR2, 140}, {SIGALRM, 142}, {SIGXCPU, 152}, {SIGRTMIN + 1, 128 + SIGRTMIN + 1}, {SIGRTMAX, 128 + SIGRTMAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("signal " + std::to_string(row.signum));
    for (const auto& name : entries(user)) ::unlink((user + "/" + name).c_str());
    ASSERT_EQ(::link(table.c_str(), (user + "/big.csv").c_str()), 0);
    const int port = free_port();
    BackendProcess b(root, {"-local", "-nossl", "-port", std::to_string(port), "-usersdir", root + "/users",
                            "-pemdir", root + "/private", "-logdir", root + "/logs"});
    const std::string running = "RPC server running on: localhost:" + std::to_string(port) + "\n";
    ASSERT_TRUE(b.wait_for_output(running)) << b.out() << b.err();
    std::thread caller([port] {
      // Bounded by the client's own time limit; its outcome does not matter.
      v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 60);
      try {
        rpc.call("splittrainval", {"good-token", "big.csv", "train.csv", "val.csv", false, false, 50});
      } catch (const std::exception&) {
      }
    });
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{caller};
    // The signal comes while the job writes one of its tables.
    bool writing = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!writing && std::chrono::steady_clock::now() < until && b.alive()) {
      for (const auto& name : entries(user)) writing = writing || is_scratch(name);
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(writing) << "the job never wrote: " << b.err();
    b.signal(row.signum);
    EXPECT_EQ(b.wait_exit(5), row.status);
    const std::string out = b.out();
    const std::string after = out.substr(std::min(out.size(), out.find(running) + running.size()));
    const std::string line = "RPCServer got signal: " + std::to_string(row.signum) + "\n";
    EXPECT_EQ(after, row.signum == SIGTERM ? line + "Shutting down RPC server\n" : line);
    // Nothing but the line that says how the table was sized.
    const std::string err = b.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const auto& name : entries(user)) EXPECT_FALSE(is_scratch(name)) << name << " was left in the user's folder";
  }
}

// Whether the process is gone (or a zombie waiting for whoever adopted it).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = backend_test::slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
}

// A server killed outright (kill -9) takes its job's programs with it, and
// the server started after it on the same folders removes the scratch files
// the killed one's job was writing, and only those: a user's files named
// like them stay, and so does anything the record names outside a user
// folder or through a link. A record found as no regular file, or too large
// to hold in memory, still lets the server start and record.
TEST(BackendEndings, AKilledServersJobEndsWithItAndTheNextServerRemovesItsScratch) {
  tessaro::support::fs::ScratchDir dir("killed");
  const std::string root = dir.path(), users = root + "/users", user = users + "/u1";
  backend_test::make_server_folders(root);
  write_table(user + "/big.csv", 400000);
  // A user's own files that only look like staged outputs.
  const std::vector<std::string> lookalikes{".notes.txt.Ab12cd.part", ".mine.qwerty.part"};
  for (const auto& name : lookalikes) std::ofstream(user + "/" + name) << "mine";
  // The predictor the system meter runs waits, until it is let go.
  backend_test::HeldPredictor held(user);
  std::ofstream(user + "/clean.csv") << "1,0\n2,1\n";
  const auto serve = [&](int port, backend_test::Limits limits = {}, const std::string& in = "") {
    return std::make_unique<BackendProcess>(
        in.empty() ? root : in,
        std::vector<std::string>{"-local", "-nossl", "-port", std::to_string(port), "-usersdir", users, "-pemdir",
                                 root + "/private", "-logdir", root + "/logs"},
        limits);
  };
  const auto running = [](int port) { return "RPC server running on: localhost:" + std::to_string(port) + "\n"; };
  // Calls on a thread of their own, bounded by the client's time limit; the
  // server dies under them.
  const auto call_in_background = [](int port, std::string op, v::Value args) {
    return std::thread([port, op, args] {
      v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 30);
      try {
        rpc.call(op, args);
      } catch (const std::exception&) {
      }
    });
  };
  const auto wait_until = [](const std::function<bool()>& done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };

  {
    const int port = free_port();
    auto b = serve(port);
    ASSERT_TRUE(b->wait_for_output(running(port))) << b->err();
    std::thread caller = call_in_background(port, "systemmeter", {"good-token", "a.py", "model.pt", "clean.csv", true});
    const pid_t predictor = held.wait_started(60);
    b->signal(SIGKILL);
    EXPECT_EQ(b->wait_exit(5), -SIGKILL);
    caller.join();
    ASSERT_GT(predictor, 0) << "the predictor never started";
    EXPECT_TRUE(wait_until([&] { return process_gone(predictor); }, 5)) << "the predictor outlived the server";
  }

  // Files outside every user folder, and entries for them that no server
  // writes (the record is the server's own, as the writer names them:
  // <users>/<user>/<staged name>), each with the file it must leave.
  const std::string outside = root + "/outside", record = users + "/.staged-outputs";
  const std::string written = std::filesystem::absolute(users).lexically_normal().string();
  ::mkdir(outside.c_str(), 0700);
  ::mkdir((user + "/sub").c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (users + "/linked").c_str()), 0);
  const struct {
    std::string entry, file;
  } foreign[] = {
      {written + "/u1/../../outside/.x.csv.Ab12cd.part", outside + "/.x.csv.Ab12cd.part"},
      {written + "/linked/.y.csv.Ab12cd.part", outside + "/.y.csv.Ab12cd.part"},
      {written + "/u1/./" + lookalikes[0], user + "/" + lookalikes[0]},
      {written + "/u1/sub/.z.csv.Ab12cd.part", user + "/sub/.z.csv.Ab12cd.part"},
      {written + "//u1/" + lookalikes[1], user + "/" + lookalikes[1]},
  };
  for (const auto& f : foreign) std::ofstream(f.file) << "mine";

  // What a server may find at its start in place of the record the last one
  // left: each time it must start, record its job's staged output, and the
  // next server remove that alone.
  const std::string left_before = user + "/.old.csv.Zz99zz.part";
  const struct {
    const char* found;
    std::function<void()> make;
    backend_test::Limits limits;
    const char* says;  // on its standard error
  } found[] = {
      {"the record the last server left", [] {}, {}, nullptr},
      {"a folder",
       [&] {
         ::mkdir(record.c_str(), 0700);
         std::ofstream(record + "/inside") << "kept";
       },
       {},
       "set aside as"},
      {"a link", [&] { ::symlink((outside + "/target").c_str(), record.c_str()); }, {}, "set aside as"},
      {"a record larger than the server's address space",
       [&] {
         std::ofstream out(record, std::ios::binary | std::ios::trunc);
         const std::string junk(1 << 20, 'a');
         for (int i = 0; i < 300; ++i) out << junk;
         out << '\0' << written << "/u1/" << ".old.csv.Zz99zz.part" << '\0';
         std::ofstream(left_before) << "staged";
       },
       [] {
         backend_test::Limits limits;
         limits.address_space_bytes = rlim_t{256} << 20;
         return limits;
       }(),
       nullptr},
  };
  std::ofstream(outside + "/target") << "theirs";
  for (const auto& f : found) {
    SCOPED_TRACE(std::string("the record found as ") + f.found);
    std::filesystem::remove_all(record);  // never through a link
    f.make();
    {
      const int port = free_port();
      auto b = serve(port, f.limits);
      ASSERT_TRUE(b->wait_for_output(running(port))) << b->err();
      if (f.says) {
        EXPECT_NE(b->err().find(f.says), std::string::npos) << b->err();
      }
      EXPECT_FALSE(std::filesystem::exists(left_before)) << "an entry after an over-long one was not taken";
      if (&f == &found[0]) {
        // A second server on the same users folder cannot record: it says so.
        const std::string aside = root + "/second";
        ::mkdir(aside.c_str(), 0700);
        const int other = free_port();
        auto second = serve(other, {}, aside);
        ASSERT_TRUE(second->wait_for_output(running(other))) << second->err();
        EXPECT_NE(second->err().find("records no staged outputs"), std::string::npos) << second->err();
      }
      std::thread caller = call_in_background(
          port, "splittrainval", {"good-token", "big.csv", "train.csv", "val.csv", false, false, 50});
      // The job is writing once its staged file is there and recorded: the
      // server names it in the record just after making it, and a kill
      // between the two would leave a file no server knows of.
      const auto writing = [&] {
        const std::string recorded = backend_test::slurp(record);
        for (const auto& name : entries(user))
          if (is_scratch(name) && std::find(lookalikes.begin(), lookalikes.end(), name) == lookalikes.end() &&
              recorded.find("/u1/" + name + '\0') != std::string::npos)
            return true;
        return false;
      };
      const bool wrote = wait_until(writing, 60);
      b->signal(SIGKILL);
      EXPECT_EQ(b->wait_exit(5), -SIGKILL);
      caller.join();
      ASSERT_TRUE(wrote) << "the job never wrote: " << b->err();
      ASSERT_TRUE(writing()) << "the killed job left nothing to remove";
    }
    {
      std::ofstream out(record, std::ios::binary | std::ios::app);
      for (const auto& f : foreign) out << f.entry << '\0';
    }
    const int port = free_port();
    auto b = serve(port);
    ASSERT_TRUE(b->wait_for_output(running(port))) << b->err();
    for (const auto& name : entries(user)) {
      if (std::find(lookalikes.begin(), lookalikes.end(), name) == lookalikes.end()) {
        EXPECT_FALSE(is_scratch(name)) << name << " was left in the user's folder";
      }
    }
    for (const auto& f : foreign) EXPECT_EQ(backend_test::slurp(f.file), "mine") << f.entry;
    EXPECT_EQ(backend_test::slurp(outside + "/target"), "theirs");
    EXPECT_TRUE(b->alive());
  }
}

// A job that writes past the process's file-size limit fails alone: the
// server goes on answering and leaves no scratch file.
TEST(BackendEndings, AJobPastTheFileSizeLimitFailsAndTheServerGoesOn) {
  tessaro::support::fs::ScratchDir dir("filelimit");
  const std::string root = dir.path(), user = root + "/users/u1";
  backend_test::make_server_folders(root);
  write_table(user + "/big.csv", 20000);
  const int port = free_port();
  backend_test::Limits limits;
  limits.file_size_bytes = 256 << 10;
  BackendProcess b(root,
                   {"-local", "-nossl", "-port", std::to_string(port), "-usersdir", root + "/users", "-pemdir",
                    root + "/private", "-logdir", root + "/logs"},
                   limits);
  ASSERT_TRUE(b.wait_for_output("RPC server running on: localhost:" + std::to_string(port) + "\n")) << b.err();
  v::XmlRpcBackend rpc("http://127.0.0.1:" + std::to_string(port), "", 60);
  // The split answers whether it succeeded; the caller's last job says why
  // it did not.
  v::Value split;
  EXPECT_NO_THROW(split = rpc.call("splittrainval", {"good-token", "big.csv", "train.csv", "val.csv", false, false, 50}));
  EXPECT_EQ(split, v::Value(false)) << "the split past the file-size limit did not fail";
  EXPECT_TRUE(b.alive()) << b.err();
  EXPECT_NO_THROW(rpc.call("version", {}));
  v::Value last;
  EXPECT_NO_THROW(last = rpc.call("lastJobStatus", {"good-token"}));
  EXPECT_NE(last.value("status", 0), 0) << last.dump();
  EXPECT_NE(last.value("reason", std::string()), "") << last.dump();
  for (const auto& name : entries(user)) EXPECT_FALSE(is_scratch(name)) << name << " was left in the user's folder";
}

}  // namespace
