// The cloud session: signs in to the account service (login override, the
// session key files, the default account, console prompts), sends the usage
// headers and the usage ping, has the service start, stop and wipe the
// user's backend, moves files under CRC-32 checks and changes the password.
//
// Unlike the older client this one never turns certificate checks off: a
// request to "localhost" is checked too, against the test authority named
// by TESSARO_TEST_CLOUD_CA when that is set (tests only).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/errors.h"
#include "velmora/session.h"

namespace tessaro::velmora {

namespace cloudconnect {

constexpr const char* VERSION = "/v0";
constexpr const char* KEYFN = ".velmora.key";
// The HTTP client is linked in.
constexpr bool HASREQUESTSLIB = true;
constexpr int MINLENGTH = 10;
constexpr double MINSTRENGTH = 51;

// The session key file in the user's home folder.
const std::string& HOMEKEYFN();
// The default account (e-mail, MD5 digest of its password): deployment
// settings with no built-in value; empty means there is none.
std::string& STOCK_DEMO_USER();
std::string& STOCK_DEMO_USER_MD5();

// The hidden test switch: a CA file that requests to the host "localhost"
// trust; its presence also makes the driver take the cloud path.
constexpr const char* TEST_CA_ENV = "TESSARO_TEST_CLOUD_CA";
bool test_switch_set();
// Seconds that shorten the sign-in's whole-exchange deadline (tests only).
constexpr const char* TEST_DEADLINE_ENV = "TESSARO_TEST_CLOUD_DEADLINE";
// The trust file for requests to `host`: the test authority for
// "localhost" under the test switch, else empty (the system's authorities).
std::string trust_file(const std::string& host);

// MD5 of the text's bytes as 32 lowercase hex digits.
std::string md5_hex(const std::string& text);
// Average information per character transition, as a percentage of 6 bits.
double passwd_strength(const std::string& utf8);
// True when long and strong enough; otherwise reports why (debug record).
bool check_passwd_complexity(const std::string& password);

// The usage header set, in sending order.
using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace cloudconnect

class Quantor : public MeterSession {
 public:
  explicit Quantor(std::string server, int port = 8080);

  bool login(const std::optional<std::string>& user_email = {}, const std::optional<std::string>& user_pswd = {},
             bool disable_demo = false) override;
  bool change_passwd() override;
  bool terminate() override;
  bool wipe() override;
  int getRPCport() override;
  void download(const std::string& remotefname, const std::string& localfname = "") override;
  std::string remote_crc32(const std::string& remotefname) override;
  bool exists(const std::string& fname, const std::string& dirname = "") override;
  bool upload(const std::string& fname, const std::string& dirname = "") override;
  void prepareTemplates() override {}
  void finishTemplates() override {}
  int getPort() override { return port_; }
  std::string getActualServer() override { return server_; }
  std::string getToken() override { return token_; }
  void server_ping(const nlohmann::ordered_json& payload, const std::string& server, int port) override;
  std::string service_problem() const override { return service_problem_; }
  void open_html_report(const nlohmann::ordered_json& report_payload, const std::string& server, int port);

  bool startrpc();
  void keylogin(const std::string& key_contents);
  void verifytoken(const std::string& token);
  // The reply's session fields, when the status is 2xx.
  void unpack_response(long code, const nlohmann::ordered_json& response);
  void unpack_login_response(long code, const std::optional<nlohmann::ordered_json>& response);
  // (e-mail, password digest, server) from KIVLOGIN or the default account.
  std::vector<std::string> calculate_autologin_tuple();
  cloudconnect::Headers prepare_server_ping_payload(const cloudconnect::Headers& seed_headers);

  // Removes the session key files; needs no session.
  static void logout();

  bool loggedin() const { return loggedin_; }
  const std::string& url() const { return url_; }
  const std::string& userid() const { return userid_; }
  const std::string& key() const { return key_; }

  static std::string get_user_hash();
  static std::optional<std::string> get_command();
  static cloudconnect::Headers get_csv_specs();

 private:
  using Reply = std::pair<long, std::optional<nlohmann::ordered_json>>;
  void set_address(const std::string& server, int port);
  // Throws ConnectionError when the session has no service to ask.
  void require_service();
  // Answers `path` under the user's area: the user id is percent-encoded.
  std::string user_url(const std::string& path) const;
  std::string read_key_file(bool disable_demo);
  // Signs in with the credential triple; a refusal of the override's ends
  // the sign-in as a stored key's does.
  std::string autologin(bool by_override);
  // Ends a sign-in that a stored key or the login override did not get
  // through with anything but 200, by what the status means.
  [[noreturn]] void refused_sign_in(long code);
  Reply server_login_with_token(const std::string& token);
  Reply server_login_with_email(const std::string& user_email, const std::string& md5);
  Reply login_request(const cloudconnect::Headers& headers, bool token_login);
  std::string prompt_user_email();
  std::string prompt_user_password();
  // Why a key file from the current folder is not used ("" when it is).
  std::string local_key_refusal(const std::string& key_text) const;
  // The home copy is left alone when `home_too` is false.
  static void write_key_file(const std::string& keyfile_contents, bool home_too);
  static void remove_key_file(bool home_too);

  std::string server_, url_, userid_;
  bool loggedin_ = false;
  std::string token_;
  int port_;
  int rpcport_ = -1;
  std::string key_;
  std::string cafile_;  // trust for the session's own server
  std::string address_;  // host:port of __url
  bool no_service_ = false;  // __url names no host
  std::string service_problem_;
  // The server and port the session was made for: a key file from the
  // current folder must name these.
  std::string configured_server_;
  int configured_port_;
  // Where the session key being used came from: a key from the current
  // folder (not the home folder) never replaces or removes the home key.
  enum class KeySource { Service, Local, Home } key_source_ = KeySource::Service;
};

}  // namespace tessaro::velmora
