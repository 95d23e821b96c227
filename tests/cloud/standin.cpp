/*
 * Runs a small HTTPS account service on the loopback address for the tests: sign-in, file
 * transfer, and the start and stop of a real backend process for each user. A request is first
 * recorded, then matched to a route, which finds the user by token and works on that user's folder
 * under the scratch root. Handlers run on the server's threads while tests call in from their own,
 * so the user list and the request record are guarded by one mutex. Construction goes from
 * certificate to routes to port to listening thread; destruction first frees waiting handlers,
 * then joins the thread, then stops the backends.
 */
#include "standin.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/subprocess.h"
#include "velmora/cloudconnect.h"
#include "velmora/local.h"
#include "../common/bounded.h"

// POSIX leaves this declaration to the program. The start route copies the list for the backend it
// spawns.
extern char** environ;

namespace standin {

namespace fsys = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// True once a TCP connection to the loopback port succeeds. It is closed again without sending
// anything, so this shows that the port is open, not that the backend answers requests.
bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The generator is shared and has no lock of its own; add_user calls this while holding the mutex.
// Sixteen divides the generator's range evenly, so no digit is favoured.
std::string random_hex(int n) {
  static std::mt19937_64 gen{std::random_device{}()};
  std::string s;
  for (int i = 0; i < n; ++i) s += "0123456789abcdef"[gen() % 16];
  return s;
}

// Accepts a single path component. The two dot names are excluded because they would lead to the
// folder itself or its parent.
bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A file name inside the user's folder: "name" or "folder/name".
bool inside(const std::string& name) {
  // Splits at the first slash and checks both halves: "sub/t.csv" passes, "../t.csv" fails on its
  // first half, and "a/b/c" fails because "b/c" still holds a slash.
  auto slash = name.find('/');
  if (slash == std::string::npos) return plain(name);
  return plain(name.substr(0, slash)) && plain(name.substr(slash + 1));
}

// An unreadable file gives an empty string, so the download route checks that the file exists
// before it calls this.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Without a body the client still gets a valid empty JSON object. Handlers return this void call
// directly to answer and leave in one statement.
void reply(httplib::Response& res, int status, const Json& body = Json::object()) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

AccountService::AccountService() {
  for (const char* sub : {"/users", "/private", "/logs"}) fsys::create_directory(root() + sub);
  // The folder of these two files is also passed to each backend as its -pemdir, so service and
  // backend share it.
  cert_ = root() + "/private/fullchain.pem";
  key_ = root() + "/private/privkey.pem";
  tessaro::support::subprocess::Options o;
  o.timeout_seconds = 60;
  auto made = tessaro::support::subprocess::run(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_, "-days", "2",
       "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      o);
  if (made.status != 0) throw std::runtime_error("cannot make the test certificate: " + made.err);
  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  if (!server_->is_valid()) throw std::runtime_error("the stand-in cannot load its certificate");
  // Routes are registered before the thread starts, so no request can arrive ahead of its handler.
  serve();
  // Binding here rather than in the thread means the port is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// Without the release, a handler held by hang_crc could delay the join for up to 60 seconds.
// Backends are stopped after the join, when no handler is left that could start another.
AccountService::~AccountService() {
  release();
  server_->stop();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_) stop_backend(u);
}

// Ids follow the number of users: u1, then u2. The password is kept as its MD5 text, which is what
// the sign-in header is compared with. The user's folder is created here, and the file routes rely
// on it.
std::string AccountService::add_user(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  User u;
  u.email = email;
  u.md5 = tessaro::velmora::cloudconnect::md5_hex(password);
  u.userid = "u" + std::to_string(users_.size() + 1);
  u.token = "tok-" + random_hex(24);
  fsys::create_directory(user_dir(u.userid));
  users_.push_back(u);
  return u.userid;
}

// Returns a copy made under the lock, or an empty string for an unknown id.
std::string AccountService::token_of(const std::string& userid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_)
    if (u.userid == userid) return u.token;
  return "";
}

std::string AccountService::md5_of(const std::string& userid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_)
    if (u.userid == userid) return u.md5;
  return "";
}

// With WNOHANG, waitpid gives 0 while the child runs. The first call after its exit collects it
// and gives its pid, later ones give -1; both read as not running.
bool AccountService::backend_running(const std::string& userid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& u : users_)
    if (u.userid == userid && u.backend_pid > 0) return ::waitpid(u.backend_pid, nullptr, WNOHANG) == 0;
  return false;
}

// Hands out a copy, so the caller can walk through it while new requests are being recorded.
std::vector<Seen> AccountService::seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

// Compares the end of the path, so "/startrpc" counts the request for any user. The length test
// comes first because the unsigned subtraction would wrap for a path shorter than the tail.
int AccountService::count(const std::string& tail) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& s : seen_)
    if (s.path.size() >= tail.size() && s.path.compare(s.path.size() - tail.size(), tail.size(), tail) == 0) ++n;
  return n;
}

// Looks about 20 times a second: 2 seconds give 40 looks. A request recorded before the call
// counts at once. The caller must not hold the mutex, since count takes it.
bool AccountService::wait_for(const std::string& tail, double seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (count(tail) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Wakes the slow sign-in and the held checksum request. The flag stays set, so later waits on it
// end immediately.
void AccountService::release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  changed_.notify_all();
}

// The text goes into the start reply as it is, so a test can send a value of the wrong type. An
// empty text restores normal replies.
void AccountService::set_rpcport_reply(const std::string& json) {
  std::lock_guard<std::mutex> lock(mu_);
  rpcport_reply_ = json;
}

// The caller must hold the mutex, also for as long as it uses the pointer, because adding a user
// may move the entries. The empty token is ruled out, so a request without one matches nobody.
User* AccountService::by_token(const std::string& token) {
  for (auto& u : users_)
    if (!token.empty() && u.token == token) return &u;
  return nullptr;
}

// The caller holds the mutex. A pid of -1 marks a user without a backend, which makes a second
// call harmless.
void AccountService::stop_backend(User& u) {
  if (u.backend_pid <= 0) return;
  tessaro::bounded::signal_child(u.backend_pid, SIGTERM);
  // Gives the process up to 5 seconds, 100 looks 50 milliseconds apart, to end by itself before
  // the hard kill.
  for (int i = 0; i < 100 && ::waitpid(u.backend_pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tessaro::bounded::signal_child(u.backend_pid, SIGKILL);
  ::waitpid(u.backend_pid, nullptr, WNOHANG);
  u.backend_pid = u.backend_port = -1;
}

void AccountService::serve() {
  auto& s = *server_;
  // Runs ahead of the routes, so refused and unknown requests are recorded too. Returning
  // Unhandled lets the normal routing go on.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    Seen seen{req.method, req.path, {}};
    for (const auto& [k, v] : req.headers) {
      // Header names ignore case in HTTP; lower-casing gives tests one spelling to look up. If a
      // header is repeated, the last value stays.
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[lower] = v;
    }
    // Held just for the append and freed on return, before the route's handler locks the same
    // mutex.
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(seen));
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Sign-in by token or by e-mail, and the password change.
  s.Get("/v0/login", [this](const httplib::Request& req, httplib::Response& res) {
    if (drip_login) {
      // About 2.5 bytes a second: never a stall, never an end.
      return res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        // Waits 400 milliseconds for a release, which gives the 2.5 bytes a second. When released,
        // it returns false and so breaks off the reply.
        std::unique_lock<std::mutex> lock(mu_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(400), [this] { return released_; })) return false;
        // Unlocked before the write, so a slow client does not keep other requests waiting.
        lock.unlock();
        return sink.write(" ", 1);
      });
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The key field holds JSON as text, not a nested object, so the client has to parse it a
    // second time to read the port and server.
    auto key_reply = [&](const User& u) {
      Json key{{"userid", u.userid}, {"token", u.token}, {"port", port_}, {"server", "localhost"}};
      reply(res, 200, Json{{"userid", u.userid}, {"token", u.token}, {"key", key.dump()}});
    };
    // Tested first because a password change also carries a token and would otherwise be answered
    // as a sign-in. It also keeps the change clear of a forced login_status.
    if (req.has_header("newmd5")) {
      User* u = by_token(req.get_header_value("token"));
      if (!u || u->md5 != req.get_header_value("oldmd5")) return reply(res, 400);
      u->md5 = req.get_header_value("newmd5");
      return reply(res, 200);
    }
    if (login_status != 0 && !req.has_header("newmd5")) return reply(res, login_status);
    // A wrong e-mail or hash gives 403, while an unknown token further down gives 400, so a client
    // can tell the two apart.
    if (req.has_header("login")) {
      for (const auto& u : users_)
        if (u.email == req.get_header_value("login") && u.md5 == req.get_header_value("hash")) return key_reply(u);
      return reply(res, 403);
    }
    User* u = by_token(req.get_header_value("Token"));
    if (!u) return reply(res, 400);
    key_reply(*u);
  });
  s.Get("/v0/ping", [](const httplib::Request&, httplib::Response& res) { reply(res, 200); });

  // The user family: the token must be the user's.
  auto user_of = [this](const httplib::Request& req) -> User* {
    // The id in the path must belong to the token, so a valid token for u1 finds nobody under u2.
    // It runs under the handler's lock. The routes capture this lambda by copy because it is local
    // to serve, which returns before the first request.
    User* u = by_token(req.get_header_value("token"));
    return u && u->userid == req.matches[1].str() ? u : nullptr;
  };
  s.Get(R"(/v0/users/([^/]+)/startrpc)", [this, user_of](const httplib::Request& req, httplib::Response& res) {
    // Held through the whole start, so two requests for one user cannot spawn two backends. Other
    // requests wait as well, since recording them needs the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    User* u = user_of(req);
    if (!u) return reply(res, 400);
    // Counts down: with 2 set, two starts get 529 and the third goes ahead.
    if (full_starts > 0) {
      --full_starts;
      return reply(res, 529);
    }
    if (!rpcport_reply_.empty()) return res.set_content("{\"rpcport\":" + rpcport_reply_ + "}", "application/json");
    // Names a port without spawning a process for it.
    if (dead_backend) return reply(res, 200, Json{{"rpcport", free_port()}});
    // A live backend is reused with its old port. One that has exited is collected by this call,
    // and a new one is started below.
    if (u->backend_pid > 0 && ::waitpid(u->backend_pid, nullptr, WNOHANG) == 0)
      return reply(res, 200, Json{{"rpcport", u->backend_port}});
    // Written anew at each start, with this one user and the current token.
    const std::string db = root() + "/private/users-" + u->userid + ".csv";
    std::ofstream(db) << "email,token,userid\n" << u->email << "," << u->token << "," << u->userid << "\n";
    int port = free_port();
    std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/tessaro-backend", "-local", "-port",
                                  std::to_string(port), "-usersdir", root() + "/users", "-pemdir",
                                  root() + "/private", "-logdir", root() + "/logs"};
    // The inherited variable of this name is left out below, so the backend sees just the one for
    // its own user file.
    std::vector<std::string> env{"RPCSERVER_USERDB=" + db};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("RPCSERVER_USERDB=", 0) != 0) env.emplace_back(*e);
    // The pointers refer into the strings of argv and env, so neither vector may change from here
    // until the spawn. Both lists end with a null pointer, as posix_spawn requires.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string out = root() + "/backend-" + u->userid + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier starts. Standard error is then made a copy of this
    // descriptor, so the open has to come first.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    // The result is an error number, not -1 with errno, and the program is given by path, without
    // a search in PATH.
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return reply(res, 500);
    // Stored before the wait, so the destructor can still stop a backend that never opened its
    // port.
    u->backend_pid = pid;
    u->backend_port = port;
    for (int i = 0; i < 600 && !listening(port); ++i) {
      // A backend that ends early is reported at once instead of after the full 30 seconds of 600
      // looks.
      if (::waitpid(pid, nullptr, WNOHANG) != 0) return reply(res, 500);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reply(res, 200, Json{{"rpcport", port}});
  });
  s.Get(R"(/v0/users/([^/]+)/terminate)", [this, user_of](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    // A forced status answers before anything is touched, so the backend keeps running.
    if (terminate_status) return reply(res, terminate_status);
    User* u = user_of(req);
    if (!u) return reply(res, 400);
    stop_backend(*u);
    reply(res, 200);
  });
  s.Get(R"(/v0/users/([^/]+)/wipe)", [this, user_of](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    User* u = user_of(req);
    if (!u) return reply(res, 403);
    // Empties the folder but keeps it, so later uploads still have a place to go.
    for (const auto& e : fsys::directory_iterator(user_dir(u->userid))) fsys::remove_all(e.path());
    reply(res, 200);
  });
  s.Get(R"(/v0/users/([^/]+)/crc32)", [this, user_of](const httplib::Request& req, httplib::Response& res) {
    // A unique_lock, because the wait below must give the mutex back; other requests are served
    // while this one hangs, for 60 seconds or until release.
    std::unique_lock<std::mutex> lock(mu_);
    if (hang_crc) changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    if (crc_status) return reply(res, crc_status);
    User* u = user_of(req);
    const std::string name = req.get_param_value("file");
    if (!u || !inside(name)) return reply(res, 403);
    const std::string path = user_dir(u->userid) + "/" + name;
    // The client reads this 404 as the checksum "00000000", so it has to stay distinct from the
    // 403 above.
    if (!fsys::is_regular_file(path)) return reply(res, 404);
    std::string crc = tessaro::velmora::file_crc32(path);
    if (upper_crc)
      for (char& c : crc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json body{{"crc32", crc}};
    // Five times 2^20 is 5242880 bytes, above the 4194304 that the client accepts.
    if (huge_crc) body["padding"] = std::string(std::size_t{5} << 20, ' ');
    reply(res, 200, body);
  });
  s.Get(R"(/v0/users/([^/]+)/download)", [this, user_of](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    User* u = user_of(req);
    // The library has already undone the percent encoding, so "..%2Fa" is checked as "../a" and
    // refused.
    const std::string name = req.get_param_value("file");
    if (!u || !inside(name)) return reply(res, 403);
    const std::string path = user_dir(u->userid) + "/" + name;
    if (!fsys::is_regular_file(path)) return reply(res, 404);
    res.set_content(slurp(path), "application/octet-stream");
  });
  s.Post(R"(/v0/users/([^/]+)/upload)", [this, user_of](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    User* u = user_of(req);
    if (!u || !req.has_file("file")) return reply(res, 403);
    const auto file = req.get_file_value("file");
    std::string folder = req.get_param_value("dirname");
    // The joined name is checked as a whole: folder "sub" with "t.csv" passes, but folder "a/b"
    // gives one slash too many. The check precedes the creation of the folder, so a refused name
    // leaves nothing behind.
    std::string name = folder.empty() ? file.filename : folder + "/" + file.filename;
    if (!inside(name)) return reply(res, 403);
    if (!folder.empty()) fsys::create_directories(user_dir(u->userid) + "/" + folder);
    // Replaces an existing file of that name; binary mode keeps the bytes, and with them the
    // checksum, unchanged.
    std::ofstream(user_dir(u->userid) + "/" + name, std::ios::binary) << file.content;
    reply(res, 200);
  });
}

}  // namespace standin
