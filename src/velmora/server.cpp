#include "velmora/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <optional>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "support/ending.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/options.h"
#include "support/stdout_check.h"
#include "velmora/rpcserver.h"
#include "velmora/server_front.h"
#include "velmora/userdb.h"
#include "velmora/virtualos.h"

namespace tessaro::velmora::server {

namespace {

// The handler only notes the signal; the watcher loop acts on it.
volatile sig_atomic_t pending_signal = 0;
extern "C" void note_signal(int signum) { pending_signal = signum; }
// Caught rather than ignored: a caught signal goes back to its default in
// the programs that jobs start.
extern "C" void ignore_signal(int) {}

// How long a stopping server waits for a worker that is inside an operation.
constexpr double STOP_SECONDS = 3;
// What a connection holds at worst before its request is whole, as
// measured: its own state (socket, timer, strand, reader), a head or a
// chunk's framing at its bound, a body too small to be counted against the
// budget of large bodies, and over TLS the session with its record buffers.
constexpr std::size_t CONNECTION_STATE_BYTES = 16 << 10;
constexpr std::size_t SMALL_BODY_BYTES = 64 << 10;
constexpr std::size_t TLS_SESSION_BYTES = 128 << 10;
// The share of the memory the server may use that connections may hold.
constexpr std::size_t CONNECTION_SHARE = 8;

SSL_CTX* make_tls_context(const std::string& chain, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// A number read from a file of the cgroup, or none.
std::optional<std::size_t> cgroup_limit(const char* path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  if (!(in >> value)) return std::nullopt;  // "max", or no such file
  return static_cast<std::size_t>(value);
}

// The memory the server may use: the smallest of its address-space cap, its
// cgroup's memory limit and the physical memory.
std::size_t usable_memory() {
  std::size_t usable = std::numeric_limits<std::size_t>::max();
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) usable = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
    usable = std::min<std::size_t>(usable, space.rlim_cur);
  for (const char* limit : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"})
    if (const auto bytes = cgroup_limit(limit)) usable = std::min(usable, *bytes);
  return usable;
}

// Every connection holds a descriptor: the soft limit goes up to the hard
// one, and the table of connections leaves a share of it to the files and
// pipes that jobs open. Everything connections hold before their requests
// are whole shares one budget, a share of the memory the server may use:
// the table holds as many connections as it holds at their worst.
std::size_t connection_table_size(bool tls) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const std::size_t descriptors = files.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : files.rlim_cur;
  const std::size_t headroom = std::max<std::size_t>(64, descriptors / 8);
  const std::size_t table = descriptors > headroom + 16 ? descriptors - headroom : 16;
  const std::size_t budget = usable_memory() / CONNECTION_SHARE;
  const std::size_t worst =
      CONNECTION_STATE_BYTES + MAX_HEAD_BYTES + SMALL_BODY_BYTES + (tls ? TLS_SESSION_BYTES : 0);
  return std::min(table, std::max<std::size_t>(16, budget / worst));
}

// Removes the scratch files a server that was killed mid-job (kill -9) left
// in the user folders under `usersroot`. Only when no other server works
// there: the server holds a lock on the folder for as long as it runs.
void remove_leftover_scratch(const std::string& usersroot) {
  const int root = ::open(usersroot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  // Kept open, and locked, until the process ends.
  if (::flock(root, LOCK_EX | LOCK_NB) != 0) {
    ::close(root);
    return;
  }
  const int listed = ::dup(root);
  DIR* users = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!users) {
    if (listed >= 0) ::close(listed);
    return;
  }
  while (const dirent* user = ::readdir(users)) {
    const std::string name = user->d_name;
    if (name == "." || name == "..") continue;
    // Never through a link: only the folders that lie here.
    const int folder = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    if (DIR* files = ::fdopendir(folder)) {
      while (const dirent* file = ::readdir(files)) {
        struct stat st {};
        if (support::fs::is_scratch_name(file->d_name) &&
            ::fstatat(folder, file->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          ::unlinkat(folder, file->d_name, 0);
      }
      ::closedir(files);
    } else {
      ::close(folder);
    }
  }
  ::closedir(users);
}

FrontLimits front_limits(bool tls) {
  FrontLimits limits;
  limits.event_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  limits.max_connections = connection_table_size(tls);
  return limits;
}

}  // namespace

int server_main(int argc, char** argv) {
  // Each thread that allocates gets an allocator arena of its own, up to
  // eight per core, each mapping 64 MB of address space, and an arena keeps
  // the top of its heap once a request has grown it. Two arenas serve the
  // few threads that read and parse requests, and keep the server within a
  // small address space.
  ::mallopt(M_ARENA_MAX, 2);
  virtualos::install_capture();
  std::cout << rpcserver::about() << std::endl;

  support::options::Parser parser("tessaro-backend", "Velmora(tm) RPC Server v" + rpcserver::VERSION_TEXT);
  parser.add({"port", true, false, "8081", "Listen on port"});
  parser.add({"local", false, false, "", "Run locally"});
  parser.add({"nossl", false, false, "", "Runs on http instead of https"});
  parser.add({"usersdir", true, false, "users", "Location of the users directory (default=users)"});
  parser.add({"pemdir", true, false, "private", "Directory for SSL key files (default=private)"});
  parser.add({"logdir", true, false, "logs", "Velmora logfile directory"});
  long long port = 0;
  try {
    parser.parse(std::vector<std::string>(argv + 1, argv + argc));
    port = parser.get_int("port");
    if (port < 0 || port > 65535) parser.fail("argument -port: not a port number: " + parser.get("port"));
  } catch (const support::ToolExit& e) {
    return e.status;
  }
  const std::string logdir = parser.get("logdir");
  const bool local = parser.has("local");
  const std::string myip = local ? "localhost" : "0.0.0.0";
  const std::string bindip = local ? "127.0.0.1" : "0.0.0.0";
  const std::string pemdir = parser.get("pemdir");

  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  // A system call the signal comes in goes on, not failing with EINTR.
  sa.sa_flags = SA_RESTART;
  // Every signal that would end the process ends it through the watcher,
  // which stops the job and removes its scratch files first.
  for (int signo : support::ending::ending_signals()) sigaction(signo, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A client that hangs up mid-answer is a failed write, not the end; so is
  // a job's write past a file-size limit, which fails that job alone.
  ::signal(SIGPIPE, SIG_IGN);
  sa.sa_handler = ignore_signal;
  sigaction(SIGXFSZ, &sa, nullptr);

  std::string usersdb;
  if (aws::environment_is_setup()) usersdb = aws::get_sql_uri().value_or("");
  if (usersdb.empty()) {
    const char* env = std::getenv("RPCSERVER_USERDB");
    if (env && *env) usersdb = env;
  }
  if (usersdb.empty()) usersdb = pemdir + "/users.csv";
  const std::string usersroot = parser.get("usersdir");

  std::shared_ptr<CsvUserDb> database;
  try {
    database = std::make_shared<CsvUserDb>(usersdb, usersroot);
  } catch (const std::exception& e) {
    std::cerr << "tessaro-backend: " << e.what() << std::endl;
    return 1;
  }
  rpcserver::configure(database, logdir);
  remove_leftover_scratch(usersroot);

  const std::string where = myip + ":" + std::to_string(port);
  std::cout << "Starting RPC server on: " << where << std::endl;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
  if (!parser.has("nossl")) {
    tls.reset(make_tls_context(pemdir + "/fullchain.pem", pemdir + "/privkey.pem"));
    if (!tls) {
      std::cerr << "tessaro-backend: cannot load the TLS key " << pemdir << "/privkey.pem or certificate "
                << pemdir << "/fullchain.pem" << std::endl;
      return 1;
    }
  }
  std::unique_ptr<Front> made;
  try {
    made = std::make_unique<Front>(tls.get(), front_limits(tls != nullptr));
  } catch (const std::exception& e) {
    std::cerr << "tessaro-backend: " << e.what() << std::endl;
    return 1;
  }
  Front& front = *made;
  if (!front.bind(bindip, static_cast<int>(port))) {
    std::cerr << "tessaro-backend: cannot listen on " << where << std::endl;
    return 1;
  }
  std::string why;
  if (!front.start(why)) {
    std::cerr << "tessaro-backend: " << why << std::endl;
    return 1;
  }
  std::cout << "RPC server running on: " << where << std::endl;

  // A stop with a job running ends the process from terminate(); the call
  // waiting for that job gets its answer (a fault) first.
  rpcserver::set_before_exit([&front] { front.stop(STOP_SECONDS); });
  while (!rpcserver::server_terminating()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (int sig = pending_signal) {
      pending_signal = 0;
      rpcserver::signalhandler(sig);
    }
  }
  // Workers end at once; one still inside an operation gets a moment.
  const bool ended = front.stop(STOP_SECONDS);
  std::cout << "Terminating RPC server running on: " << where << std::endl;
  if (!ended) {
    // A worker still held inside an operation must not meet the process's
    // static destructors, nor leave what it was writing behind.
    support::fs::remove_scratch();
    std::_Exit(support::stdout_check::end("tessaro-backend", 0));
  }
  return 0;
}

}  // namespace tessaro::velmora::server
