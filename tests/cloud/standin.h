// A stand-in of the account service for tests: HTTPS on loopback with a
// certificate made when it starts, users signed in by e-mail and password
// digest or by token, a real tessaro-backend started per user on a loopback
// port, and the transfer endpoints on a folder per user. Switches let a test
// make the service full, refuse, hang or answer odd checksums.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../velmora/loopback.h"
#include "support/fs.h"

namespace httplib {
class SSLServer;
}

namespace standin {

struct User {
  std::string email, md5, userid, token;
  int backend_pid = -1;
  int backend_port = -1;
};

struct Seen {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class AccountService {
 public:
  AccountService();
  ~AccountService();

  int port() const { return port_; }
  const std::string& root() const { return dir_.path(); }
  const std::string& ca_file() const { return cert_; }
  std::string user_dir(const std::string& userid) const { return root() + "/users/" + userid; }
  // Adds a user with this password; answers the user id.
  std::string add_user(const std::string& email, const std::string& password);
  std::string token_of(const std::string& userid);
  std::string md5_of(const std::string& userid);
  bool backend_running(const std::string& userid);

  // Requests seen so far, and how many went to a path ending in `tail`.
  std::vector<Seen> seen();
  int count(const std::string& tail);
  // Waits until a request to a path ending in `tail` has come in.
  bool wait_for(const std::string& tail, double seconds = 60);

  // Switches.
  std::atomic<int> full_starts{0};          // answer startrpc 529 this many times
  std::atomic<bool> dead_backend{false};    // answer a port where nothing listens
  std::atomic<int> terminate_status{0};     // 0: the real answer
  std::atomic<int> crc_status{0};           // 0: the real answer
  std::atomic<bool> upper_crc{false};       // checksums in upper case: never match
  std::atomic<bool> hang_crc{false};        // hold checksum requests until release()
  std::atomic<bool> huge_crc{false};        // pad checksum replies past a few MB
  std::atomic<bool> drip_login{false};      // send sign-in replies a byte at a time, without end
  std::atomic<int> login_status{0};         // 0: the real answer to a sign-in
  void release();
  // Answer startrpc with this JSON text as the port ("": the real one).
  void set_rpcport_reply(const std::string& json);

 private:
  void serve();
  User* by_token(const std::string& token);
  void stop_backend(User& u);

  tessaro::support::fs::ScratchDir dir_{"standin"};
  std::string cert_, key_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<User> users_;
  std::vector<Seen> seen_;
  bool released_ = false;
  std::string rpcport_reply_;
};

using ::free_port;

}  // namespace standin
