#include "velmora/server.h"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "support/exits.h"
#include "support/options.h"
#include "velmora/rpcserver.h"
#include "velmora/userdb.h"
#include "velmora/virtualos.h"
#include "velmora/xmlrpc.h"

namespace tessaro::velmora::server {

namespace {

// The handler only notes the signal; the watcher loop acts on it.
volatile sig_atomic_t pending_signal = 0;
extern "C" void note_signal(int signum) { pending_signal = signum; }

// Long enough for any honest client, short enough that an idle or stalled
// connection cannot hold the single request slot for good.
constexpr int IO_TIMEOUT_SECONDS = 60;
// Requests carry file names and flags only; a bigger body is refused before
// it is read into memory.
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;

}  // namespace

int server_main(int argc, char** argv) {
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
  sigaction(SIGTERM, &sa, nullptr);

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

  const std::string where = myip + ":" + std::to_string(port);
  std::cout << "Starting RPC server on: " << where << std::endl;

  std::unique_ptr<httplib::Server> svr;
  if (parser.has("nossl")) {
    svr = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>((pemdir + "/fullchain.pem").c_str(),
                                                   (pemdir + "/privkey.pem").c_str());
    if (!tls->is_valid()) {
      std::cerr << "tessaro-backend: cannot load the TLS key " << pemdir << "/privkey.pem or certificate "
                << pemdir << "/fullchain.pem" << std::endl;
      return 1;
    }
    svr = std::move(tls);
  }
  svr->new_task_queue = [] { return new httplib::ThreadPool(1); };
  svr->set_read_timeout(IO_TIMEOUT_SECONDS, 0);
  svr->set_write_timeout(IO_TIMEOUT_SECONDS, 0);
  svr->set_keep_alive_max_count(1);
  svr->set_payload_max_length(MAX_REQUEST_BYTES);
  svr->Post("/RPC2", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(xmlrpc::handle_request(req.body), "text/xml");
  });
  if (!svr->bind_to_port(bindip.c_str(), static_cast<int>(port))) {
    std::cerr << "tessaro-backend: cannot listen on " << where << std::endl;
    return 1;
  }
  std::cout << "RPC server running on: " << where << std::endl;

  std::thread serving([&] { svr->listen_after_bind(); });
  while (!rpcserver::server_terminating()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (int sig = pending_signal) {
      pending_signal = 0;
      rpcserver::signalhandler(sig);
    }
  }
  svr->stop();
  serving.join();
  std::cout << "Terminating RPC server running on: " << where << std::endl;
  return 0;
}

}  // namespace tessaro::velmora::server
