#include "velmora/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <limits>
#include <optional>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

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
std::optional<std::size_t> cgroup_limit(const std::string& path) {
  std::ifstream in(path);
  unsigned long long value = 0;
  if (!(in >> value)) return std::nullopt;  // "max", or no such file
  return static_cast<std::size_t>(std::min<unsigned long long>(value, std::numeric_limits<std::size_t>::max()));
}

// What bounds the memory the server may use, and by how much.
struct Bound {
  std::size_t bytes = std::numeric_limits<std::size_t>::max();
  std::string what = "no limit";
  void take(std::size_t b, std::string w) {
    if (b < bytes) {
      bytes = b;
      what = std::move(w);
    }
  }
};

// The memory the server may use: the smallest of its address-space cap, its
// cgroup's memory limit and the physical memory.
Bound usable_memory() {
  Bound usable;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    usable.take(static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size), "the physical memory");
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
    usable.take(space.rlim_cur, "the address-space limit");
  if (const auto cgroup = cgroup_memory_limit()) usable.take(cgroup->bytes, "the cgroup limit in " + cgroup->file);
  return usable;
}

std::string in_megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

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
  const Bound usable = usable_memory();
  const std::size_t budget = usable.bytes / CONNECTION_SHARE;
  const std::size_t worst =
      CONNECTION_STATE_BYTES + MAX_HEAD_BYTES + SMALL_BODY_BYTES + (tls ? TLS_SESSION_BYTES : 0);
  const std::size_t by_memory = std::max<std::size_t>(16, budget / worst);
  // Which limit sized it, for whoever wonders why the server turns clients
  // away (or uses the memory it does).
  std::cerr << "tessaro-backend: up to " << std::min(table, by_memory) << " connections at once, sized by "
            << (table <= by_memory ? std::to_string(descriptors) + " file descriptors"
                                   : usable.what + " of " + in_megabytes(usable.bytes))
            << std::endl;
  return std::min(table, by_memory);
}

// The record of the files this server stages its jobs' outputs in, under
// the users' root, kept as they come and go: a server killed mid-job (kill
// -9) leaves it naming what was in the making, and the next one removes
// just that, never a user's file by the look of its name.
constexpr const char* STAGED_RECORD = ".staged-outputs";

// What a server that cannot keep the record leaves undone, for its log.
constexpr const char* UNRECORDED =
    "this server records no staged outputs, so a job of it that is killed leaves its staged files behind";

class StagedRecord {
 public:
  static StagedRecord& the() {
    static StagedRecord* record = new StagedRecord;  // never destroyed: jobs may stage at exit
    return *record;
  }
  // Takes over the record in the folder `root` (absolute, open as root_fd):
  // removes what it names, then records this server's staged outputs.
  void start(int root_fd, const std::string& root) {
    const std::string path = root + "/" + STAGED_RECORD;
    if (!set_aside_unless_a_file(root_fd, path)) return;
    // Non-blocking, should a FIFO take the name after the look above.
    fd_ = ::openat(root_fd, STAGED_RECORD, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    const bool opened = fd_ >= 0 && ::fstat(fd_, &st) == 0;
    if (!opened || !S_ISREG(st.st_mode)) {
      const std::string why = opened ? "no regular file" : std::strerror(errno);
      std::cerr << "tessaro-backend: cannot keep the record " << path << ": " << why << "; " << UNRECORDED
                << std::endl;
      if (fd_ >= 0) ::close(std::exchange(fd_, -1));
      return;
    }
    prefix_ = root == "/" ? root : root + "/";
    std::error_code ec;
    cwd_ = std::filesystem::current_path(ec).string();
    remove_listed(root_fd);
    if (::ftruncate(fd_, 0) != 0) {
      const int err = errno;
      std::cerr << "tessaro-backend: cannot empty the record " << path << ": " << std::strerror(err) << "; "
                << UNRECORDED << std::endl;
      ::close(std::exchange(fd_, -1));
      return;
    }
    support::fs::watch_scratch(&StagedRecord::watch);
  }

 private:
  // A record that is no regular file (a link, a folder) is nothing this
  // server wrote; it is kept under a side name, and a new one begun. False
  // when it is in the way still.
  static bool set_aside_unless_a_file(int root_fd, const std::string& path) {
    struct stat st {};
    if (::fstatat(root_fd, STAGED_RECORD, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return true;
    for (int n = 1; n <= 1000; ++n) {
      const std::string side = std::string(STAGED_RECORD) + ".aside." + std::to_string(n);
      if (::renameat2(root_fd, STAGED_RECORD, root_fd, side.c_str(), RENAME_NOREPLACE) == 0) {
        std::cerr << "tessaro-backend: the record " << path << " is no regular file; set aside as "
                  << path.substr(0, path.size() - std::strlen(STAGED_RECORD)) << side << ", and a new record begun"
                  << std::endl;
        return true;
      }
      if (errno != EEXIST) break;
    }
    const int err = errno;
    std::cerr << "tessaro-backend: the record " << path << " is no regular file and cannot be set aside: "
              << std::strerror(err) << "; " << UNRECORDED << std::endl;
    return false;
  }
  // Removes each regular file the record names, through its user folder
  // opened without following links. The record is read a piece at a time:
  // however large it has grown, the start needs no more memory than the
  // longest path; an entry longer than any path is skipped whole.
  void remove_listed(int root_fd) const {
    char buf[1 << 16];
    std::string entry;
    bool overlong = false;
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (const char *at = buf, *end = buf + n; at < end;) {
        const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
        const std::size_t length = static_cast<std::size_t>((nul ? nul : end) - at);
        overlong = overlong || entry.size() + length >= PATH_MAX;
        if (!overlong) entry.append(at, length);
        if (!nul) break;
        // Each path ends in a NUL: one cut short by the kill is not taken.
        if (!overlong) remove_one(root_fd, entry);
        entry.clear();
        overlong = false;
        at = nul + 1;
      }
    }
  }
  void remove_one(int root_fd, const std::string& path) const {
    std::string_view user, name;
    if (!ours(path, user, name)) return;
    const int folder = ::openat(root_fd, std::string(user).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    const std::string file(name);
    struct stat st {};
    if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder, file.c_str(), 0);
    ::close(folder);
  }
  // A staged output of a user's folder, named as the writer names it: the
  // root, one plain folder name and the staged name, nothing else.
  bool ours(std::string_view path, std::string_view& user, std::string_view& name) const {
    if (prefix_.empty() || path.substr(0, prefix_.size()) != prefix_) return false;
    const std::string_view rest = path.substr(prefix_.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    user = rest.substr(0, slash);
    name = rest.substr(slash + 1);
    return !user.empty() && user != "." && user != ".." && name.find('/') == std::string_view::npos &&
           support::fs::is_scratch_name(name);
  }
  static void watch(const std::string& path, bool made) noexcept {
    StagedRecord& r = the();
    try {
      const std::string full = (std::filesystem::path(r.cwd_) / path).lexically_normal().string();
      std::string_view user, name;
      if (!r.ours(full, user, name)) return;
      if (made) {
        r.live_.insert(full);
      } else if (!r.live_.erase(full)) {
        return;
      }
      std::string listed;
      for (const auto& p : r.live_) listed.append(p).push_back('\0');
      // Written whole, then cut to its length: a kill between the two
      // leaves at most names already gone.
      if (::pwrite(r.fd_, listed.data(), listed.size(), 0) == static_cast<ssize_t>(listed.size()))
        (void)::ftruncate(r.fd_, static_cast<off_t>(listed.size()));
    } catch (...) {
      // Out of memory: this output goes unrecorded, and a kill leaves it.
    }
  }
  int fd_ = -1;
  std::string prefix_, cwd_;
  std::set<std::string> live_;  // under the lock of the scratch list
};

// Removes the staged outputs a server that was killed mid-job (kill -9)
// left in the user folders under `usersroot`. Only when no other server
// works there: the server holds a lock on the folder for as long as it
// runs.
void remove_leftover_scratch(const std::string& usersroot) {
  const int root = ::open(usersroot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    const int err = errno;
    std::cerr << "tessaro-backend: cannot open the users folder " << usersroot << ": " << std::strerror(err)
              << "; " << UNRECORDED << std::endl;
    return;
  }
  // Kept open, and locked, until the process ends.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(usersroot, ec).lexically_normal();
  if (ec || ::flock(root, LOCK_EX | LOCK_NB) != 0) {
    const int err = ec ? ec.value() : errno;
    ::close(root);
    if (err == EWOULDBLOCK)
      std::cerr << "tessaro-backend: another server works in the users folder " << usersroot << ": " << UNRECORDED
                << " there" << std::endl;
    else
      std::cerr << "tessaro-backend: cannot lock the users folder " << usersroot << ": " << std::strerror(err)
                << "; " << UNRECORDED << std::endl;
    return;
  }
  std::string where = absolute.string();
  while (where.size() > 1 && where.back() == '/') where.pop_back();
  StagedRecord::the().start(root, where);
}

FrontLimits front_limits(bool tls) {
  FrontLimits limits;
  limits.event_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
  limits.max_connections = connection_table_size(tls);
  return limits;
}

}  // namespace

std::optional<CgroupLimit> cgroup_memory_limit(const std::string& self_cgroup, const std::string& root) {
  // Each hierarchy the process belongs to: v2's has the number 0 and no
  // controllers; v1's memory controller names itself.
  struct Hierarchy {
    std::string mount, path, file;  // the controller's folder under root, the group's path in it
  };
  std::vector<Hierarchy> groups;
  std::ifstream in(self_cgroup);
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      groups.push_back({"", path, "memory.max"});
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      groups.push_back({"/memory", path, "memory.limit_in_bytes"});
    }
  }
  // Unknown: the limits at the roots, as seen in a cgroup namespace.
  if (groups.empty()) groups = {{"", "/", "memory.max"}, {"/memory", "/", "memory.limit_in_bytes"}};
  std::optional<CgroupLimit> found;
  for (auto& g : groups) {
    // From the process's own group up to the root: a parent's limit holds
    // for all below it.
    for (std::string folder = g.path;;) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      const std::string at = root + g.mount + (folder == "/" ? "" : folder) + "/" + g.file;
      if (const auto bytes = cgroup_limit(at); bytes && (!found || *bytes < found->bytes)) found = CgroupLimit{*bytes, at};
      if (folder == "/") break;
      const std::size_t slash = folder.find_last_of('/');
      folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
  }
  return found;
}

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
