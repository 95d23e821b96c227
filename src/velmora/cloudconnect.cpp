// The cloud session object, its credential sources, the session key files
// and the sign-in.
#include "velmora/cloudconnect.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/log.h"
#include "support/exits.h"
#include "support/fs.h"
#include "support/text.h"
#include "velmora/cloud_internal.h"

#ifndef TESSARO_STOCK_DEMO_USER
// The build may supply a demo account through these two macros. read_key_file() tries it only when
// the user name is not empty and the caller has not disabled it.
#define TESSARO_STOCK_DEMO_USER ""
#endif
#ifndef TESSARO_STOCK_DEMO_USER_MD5
#define TESSARO_STOCK_DEMO_USER_MD5 ""
#endif

namespace tessaro::velmora {

namespace log = core::log;
using cloud::debug;
using cloud::Value;
namespace lv = core::logging;

namespace cloudconnect {

// Worked out once, at the first call; a later change of HOME has no effect, so reading, writing
// and removing all use the same path.
const std::string& HOMEKEYFN() {
  static const std::string path = [] {
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty())
      if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir ? pw->pw_dir : "";
    // Without any home folder the current one is used. Both key names then mean the same file,
    // which read_key_file() treats as the home key.
    return (h.empty() ? std::string(".") : h) + "/" + KEYFN;
  }();
  return path;
}

// Returned by reference, so a caller can replace the value at run time, and a static inside the
// function is ready whenever it is first used.
std::string& STOCK_DEMO_USER() {
  static std::string s = TESSARO_STOCK_DEMO_USER;
  return s;
}

std::string& STOCK_DEMO_USER_MD5() {
  static std::string s = TESSARO_STOCK_DEMO_USER_MD5;
  return s;
}

bool test_switch_set() {
  const char* ca = std::getenv(TEST_CA_ENV);
  return ca && *ca;
}

std::string trust_file(const std::string& host) {
  if (host != "localhost" || !test_switch_set()) return "";
  return std::getenv(TEST_CA_ENV);
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The call can fail where the OpenSSL setup does not offer MD5; an exception is then better than
  // a digest of undefined bytes.
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0x3f becomes "3f", and the 16 bytes of an MD5 become
    // 32 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace cloudconnect

namespace cloud {

void limit_as_sign_in(https::Request& r) {
  r.connect_timeout_seconds = LOGIN_TIMEOUT;
  r.stall_seconds = LOGIN_TIMEOUT;
  r.deadline_seconds = LOGIN_DEADLINE;
  if (const char* shorter = std::getenv(cloudconnect::TEST_DEADLINE_ENV)) {
    // The variable can shorten the limit but not lengthen or remove it: "10" gives 10 seconds,
    // while "90", "0" and text without a number, which atol() reads as 0, leave it at 60.
    const long s = std::atol(shorter);
    if (s > 0 && s < LOGIN_DEADLINE) r.deadline_seconds = s;
  }
  r.max_body = MAX_RECORD_BYTES;
}

std::string shown(const std::optional<Value>& reply) {
  if (!reply) return "None";
  // Works on a copy, so the caller's reply keeps its token and key. Erasing by name throws on
  // anything but an object, so callers hand in an object or nullopt.
  Value v = *reply;
  v.erase("token");
  v.erase("key");
  return support::text::cut_short(v.dump(), support::text::SHOWN_RECORD);
}

}  // namespace cloud

namespace {

namespace cc = cloudconnect;

std::string py_bool(bool b) { return b ? "True" : "False"; }

// lstat() looks at the entry itself, so a link whose target is gone still counts as present and
// remove_key_file() can delete it.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Resolves links and relative parts so that two spellings of one file compare equal. A path that
// cannot be resolved is returned as given. realpath() allocates the buffer, which is why it is
// freed here.
std::string same_place(const std::string& a) {
  char* r = ::realpath(a.c_str(), nullptr);
  if (!r) return a;
  std::string out(r);
  std::free(r);
  return out;
}

// Builds two texts for each kind of failure, one for the log and one for the exception, and leaves
// with ConnectionError in every case. The wording also depends on whether a token or an e-mail was
// used; the token form takes its address from `tail`, the other one from `url`.
[[noreturn]] void raise_login_failure(const https::TransportError& e, const std::string& tail,
                                      const std::string& url, bool token_login) {
  using K = https::FailureKind;
  std::string warn, raised;
  std::string what = e.what();
  if (token_login) {
    std::string t = tail + " with exception " + what;
    if (e.kind == K::HttpOrTimeout) {
      warn = "HTTPError or Timeout failed login connection " + t;
      raised = "Quantor login(): HTTPError or Timeout failed login connection " + t;
    } else if (e.kind == K::TooManyRedirects) {
      warn = "TooManyRedirects failed login connection " + t;
      raised = "Quantor login(): HTTP TooManyRedirects accessing server " + t;
    } else {
      warn = "ConnectionError failed http error login " + t;
      raised = "Quantor login(): Network connection error accessing server " + t;
    }
  } else {
    if (e.kind == K::HttpOrTimeout) {
      warn = "HTTPError or Timeout failed login connection with exception " + what;
      raised = "Quantor login(): HTTP error or Timeout accessing server " + url + " Error:" + what;
    } else if (e.kind == K::TooManyRedirects) {
      warn = "TooManyRedirects failed login connection with exception " + what;
      raised = "Quantor login(): HTTP TooManyRedirects accessing server " + url + " Error:" + what;
    } else {
      warn = "ConnectionError failed http error login with exception " + what;
      raised = "Quantor login(): Network connection error accessing server " + url + " Error:" + what;
    }
  }
  log::warning(warn, log::Failure(e));
  throw ConnectionError(raised);
}

}  // namespace

Quantor::Quantor(std::string server, int port)
    : server_(std::move(server)), port_(port), configured_server_(server_), configured_port_(port) {
  // The configured server and port are kept apart because a key or KIVLOGIN may change server_ and
  // port_ later; local_key_refusal() still needs the values the session was created with.
  // configured_server_ copies server_, since the parameter has been moved from by then.
  set_address(server_, port_);
}

// Sets the four values that depend on the address in one go, so that URL, trust file and the
// no-service mark belong to the same host. It does not store server or port; that is the caller's
// part.
void Quantor::set_address(const std::string& server, int port) {
  address_ = server + ":" + std::to_string(port);
  url_ = "https://" + address_ + cc::VERSION;
  cafile_ = cc::trust_file(server);
  no_service_ = server.empty();
}

void Quantor::require_service() {
  if (!no_service_) return;
  // Kept in the member as well as thrown, because read_key_file() may swallow the exception and
  // login() still has to know the cause.
  service_problem_ = "No account service is configured: give its host with -server.";
  throw ConnectionError(service_problem_);
}

// The user id is encoded because it comes from a reply or a key file: a "/" or "?" in it would
// otherwise change the path.
std::string Quantor::user_url(const std::string& path) const {
  return url_ + "/users/" + https::percent_encoded(userid_) + path;
}

void Quantor::unpack_response(long code, const Value& response) {
  debug("unpack response " + cloud::shown(response.is_object() ? std::optional<Value>(response) : std::nullopt));
  // Only a 2xx reply that is an object may change the session. Each field is optional, and a
  // missing one leaves the member as it was.
  if (code < 200 || code >= 300 || !response.is_object()) return;
  if (response.contains("token")) token_ = cloud::field_text(response, "token");
  if (response.contains("userid")) userid_ = cloud::field_text(response, "userid");
  if (response.contains("key")) key_ = cloud::field_text(response, "key");
}

// ---- credential sources and key files -----------------------------------

std::vector<std::string> Quantor::calculate_autologin_tuple() {
  // An unset and an empty KIVLOGIN mean the same: no override.
  const char* env = std::getenv("KIVLOGIN");
  std::string over = env ? env : "";
  if (!over.empty()) {
    std::vector<std::string> fields{""};
    for (std::size_t i = 0; i < over.size(); ++i) {
      if (over[i] != ' ') {
        fields.back() += over[i];
      } else if (i == 0 || over[i - 1] != ' ') {
        // A run of blanks separates just once: "a  b c" gives three fields. A blank at the start
        // or the end adds an empty field, so " a b" also gives three, the first of them empty.
        fields.emplace_back();
      }
    }
    // Just the first field is logged; the digest after it stays out of the log.
    debug("using login override KIVLOGIN=" + fields[0]);
    return fields;
  }
  return {cc::STOCK_DEMO_USER(), cc::STOCK_DEMO_USER_MD5(), server_};
}

// Signs in with the three fields and returns the key text held afterwards. login() hands that text
// to keylogin(), which then sends no second request because loggedin_ is already set. A refused
// demo account returns normally, so that the user can still be asked.
std::string Quantor::autologin(bool by_override) {
  auto t = calculate_autologin_tuple();
  if (t.size() != 3)
    throw std::runtime_error("KIVLOGIN must hold an e-mail, a password digest and a server separated by blanks");
  server_ = t[2];
  auto [code, reply] = server_login_with_email(t[0], t[1]);
  unpack_login_response(code, reply);
  // The override is the user's own word, as a stored key is: its refusal
  // is judged as a key's, never taken as a reason to ask for credentials.
  if (by_override && !loggedin_) refused_sign_in(code);
  return key_;
}

// Returns the reason for not using the key, or "" when it may be used. A key without server or
// port passes, while one naming port 8443 is refused when 443 is configured.
std::string Quantor::local_key_refusal(const std::string& key_text) const {
  cloud::SessionKey key;
  try {
    key = cloud::read_session_key(key_text);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Compared with the configured values, not with server_ and port_, which an earlier key may have
  // changed.
  if ((key.server && *key.server != configured_server_) || (key.port && *key.port != configured_port_))
    return "it names another server than " + configured_server_ + ":" + std::to_string(configured_port_);
  return "";
}

// Looks for a credential in a fixed order: KIVLOGIN, the key file in the current folder, the one
// in the home folder, then the demo account. "" means that the user has to be asked. key_source_
// records where the key came from, and later decides whether the home file may be written or
// removed.
std::string Quantor::read_key_file(bool disable_demo) {
  debug("Quantor.__read_key_file()");
  // Reset first, so that a source from an earlier call does not decide about the home file this
  // time.
  key_source_ = KeySource::Service;
  // What the override's sign-in meets (no service, a failing one, a
  // refusal) ends the sign-in as it does for a stored key.
  if (const char* env = std::getenv("KIVLOGIN"); env && *env) return autologin(true);
  try {
    if (entry_exists(cc::KEYFN)) {
      std::string text = cloud::read_key_text(cc::KEYFN);
      debug("read LOCAL key file");
      // When the run starts in the home folder, both names lead to one file. It is the user's own
      // key then, and the checks for a foreign key do not apply.
      if (same_place(cc::KEYFN) == same_place(cc::HOMEKEYFN())) {
        key_source_ = KeySource::Home;
        return text;
      }
      // A key file found in the folder the run starts in may come from
      // anyone: it must name the configured service (or none) and be a
      // readable key, and it never replaces or removes the home key file.
      if (text.empty()) return text;
      std::string refusal = local_key_refusal(text);
      if (refusal.empty()) {
        key_source_ = KeySource::Local;
        return text;
      }
      // A refused local key is not the end: the search goes on with the home key file below.
      log::warning(std::string("Ignoring the session key file ") + cc::KEYFN + " in the current folder: " + refusal +
                   ".");
    }
    // Reached when there is no key file in the current folder, or when it was refused.
    if (entry_exists(cc::HOMEKEYFN())) {
      std::string text = cloud::read_key_text(cc::HOMEKEYFN());
      debug("read HOME key file");
      key_source_ = KeySource::Home;
      return text;
    }
    if (!disable_demo && !cc::STOCK_DEMO_USER().empty()) {
      debug("auto login demo user");
      return autologin(false);
    }
    debug("forcing user to login");
    return "";
  } catch (const ConnectionError& e) {
    // Comes from the demo sign-in. The cause is still in service_problem_, so login() gives up
    // there and does not prompt for a service that has just failed.
    cloud::log_at(lv::ERROR, std::string("error opening/reading key file: ") + e.what());
    return "";
  } catch (const cloud::KeyFileError& e) {
    // An unreadable or oversized key file counts as no key, and the user is asked to sign in
    // instead.
    cloud::log_at(lv::ERROR, std::string("error opening/reading key file: ") + e.what());
    return "";
  }
}

// The two files are written independently, so one unwritable folder does not cost the other copy.
// A single failure is logged at INFO; the warning comes only when both were tried and both failed.
void Quantor::write_key_file(const std::string& keyfile_contents, bool home_too) {
  debug("Quantor.__write_key_file()");
  bool local_failed = false;
  try {
    // Replaces a link at the name on purpose: a credential never follows one.
    support::fs::write_private(cc::KEYFN, keyfile_contents);
    debug("writing local key file");
  } catch (const std::exception& e) {
    cloud::log_at(lv::INFO, std::string("Could not save file ") + cc::KEYFN + ": " + e.what());
    local_failed = true;
  }
  // Without home_too the home key stays as it is, which is what keeps a key from the current
  // folder from replacing it.
  if (!home_too) return;
  try {
    support::fs::write_private(cc::HOMEKEYFN(), keyfile_contents);  // a link there is replaced, as above
    debug("writing home key file");
  } catch (const std::exception& e) {
    cloud::log_at(lv::INFO, "Could not save file " + cc::HOMEKEYFN() + ": " + e.what());
    if (local_failed)
      log::warning(
          "Can not write key file to neither local dir nor home dir. Please check your directory file "
          "permissions.");
  }
}

void Quantor::remove_key_file(bool home_too) {
  debug("Quantor.__remove_key_file()");
  std::string note;
  std::vector<std::string> paths{cc::KEYFN};
  // The home file is included on the caller's word alone; keylogin() leaves it out for a key that
  // came from the current folder.
  if (home_too) paths.push_back(cc::HOMEKEYFN());
  for (const std::string& path : paths) {
    // A missing file is no error. This also covers a run in the home folder, where removing the
    // first name has already removed the second.
    if (!entry_exists(path)) continue;
    if (::unlink(path.c_str()) != 0) {
      log::warning("error removing velmora key file " + path, log::Failure(std::strerror(errno)));
      continue;
    }
    // The note is given once for both files; each further removal adds a full stop, so two files
    // give "User logged out..".
    note = note.empty() ? "User logged out." : note + ".";
  }
  if (!note.empty()) log::note(note);
}

// Works on the key files alone: no request is sent, and the session's members stay as they are.
void Quantor::logout() { remove_key_file(true); }

// ---- sign-in ---------------------------------------------------------------

bool Quantor::login(const std::optional<std::string>& user_email, const std::optional<std::string>& user_pswd,
                    bool disable_demo) {
  debug("running Quantor.login( " + user_email.value_or("None") + ", " + py_bool(disable_demo) + ")");
  try {
    std::string key = read_key_file(disable_demo);
    // keylogin() either leaves the session signed in or throws, so the part below is for an empty
    // key or a demo sign-in that did not succeed.
    if (!key.empty()) keylogin(key);
    if (!loggedin_) {
      // No prompt for a service that is not there or has just failed.
      require_service();
      // Set by login_request() when the demo sign-in met an unreachable service or a code from 500
      // up.
      if (!service_problem_.empty()) throw ConnectionError(service_problem_);
      // An empty argument is treated like a missing one and leads to the prompt.
      std::string email = user_email && !user_email->empty() ? *user_email : prompt_user_email();
      std::string md5 = user_pswd && !user_pswd->empty() ? cc::md5_hex(*user_pswd) : prompt_user_password();
      auto [code, reply] = server_login_with_email(email, md5);
      unpack_login_response(code, reply);
      debug("login() returns " + py_bool(loggedin_));
    }
    // False when the service answered but did not accept the credentials. A refused token and a
    // prompt without an answer are passed on below as exceptions; other errors, ConnectionError
    // among them, are logged and also become false.
    return loggedin_;
  } catch (const AuthenticationError&) {
    throw;
  } catch (const NoAnswer&) {
    throw;
  } catch (const std::exception& e) {
    cloud::log_at(lv::ERROR, std::string("login error ") + e.what());
    return false;
  }
}

void Quantor::keylogin(const std::string& key_contents) {
  debug("Quantor.keylogin()");
  try {
    cloud::SessionKey key = cloud::read_session_key(key_contents);
    userid_ = key.userid;
    token_ = key.token;
    // A key that names its own port or server moves the session there. set_address() must run
    // before the token is checked, because the request uses url_ and cafile_.
    if (key.port) port_ = *key.port;
    if (key.server) server_ = *key.server;
    set_address(server_, port_);
  } catch (const std::runtime_error& e) {
    // An unusable key is deleted so that the next run does not stop at it again. When it came from
    // the current folder, the home key file is left alone.
    remove_key_file(key_source_ != KeySource::Local);
    throw AuthenticationError(std::string("the stored session key cannot be used: ") + e.what());
  }
  // Already signed in when the key was just fetched by autologin().
  if (loggedin_) return;
  if (!cc::HASREQUESTSLIB) {
    log::critical(55, "Problem: Login required but necessary library not found.");
    throw std::runtime_error("");
  }
  verifytoken(token_);
}

// Succeeds only with status 200; refused_sign_in() throws for other codes. A 2xx reply without a
// userid has already thrown in unpack_login_response().
void Quantor::verifytoken(const std::string& token) {
  auto [code, reply] = server_login_with_token(token);
  unpack_login_response(code, reply);
  if (code != 200) refused_sign_in(code);
  debug("token login response 200");
  loggedin_ = true;
}

// Does not return. 400 becomes AuthenticationError, which login() passes on to its caller; 529 and
// the remaining codes become ConnectionError, which login() turns into false.
void Quantor::refused_sign_in(long code) {
  if (code == 529) {
    cloud::log_at(lv::WARNING, "too many users " + std::to_string(code) + " response");
    throw ConnectionError("Too many users using cloud service. Try again later.");
  }
  if (code == 400) throw AuthenticationError("Authentication error with token");
  cloud::log_at(lv::WARNING, "verifytoken failed to with code " + std::to_string(code));
  throw ConnectionError("Quantor login(): Could not access server wth code " + std::to_string(code) + " " + url_);
}

// Sends one sign-in request and leaves its outcome in service_problem_: empty when the service
// gave a usable answer, else the text that login() shows in place of a prompt. The status goes
// back unjudged, and a body that is no JSON object comes back as nullopt.
Quantor::Reply Quantor::login_request(const cc::Headers& headers, bool token_login) {
  require_service();
  https::Request r;
  r.url = url_ + "/login";
  r.headers = headers;
  cloud::limit_as_sign_in(r);
  r.cafile = cafile_;
  try {
    https::Response res = https::perform(r);
    // A failing service is no refused password.
    service_problem_.clear();
    // Codes from 500 up are the service's fault and not the password's. This includes 529, so a
    // busy service does not lead to a prompt either.
    if (res.status >= 500)
      service_problem_ = "The account service at " + address_ + " answered the sign-in with code " +
                         std::to_string(res.status) + ".";
    return {res.status, cloud::json_object(res.body)};
  } catch (const https::TransportError& e) {
    // Stored before the throw, since read_key_file() catches the exception of a demo sign-in and
    // login() then has nothing else to go by.
    service_problem_ = "Could not reach the account service at " + address_ + ": " + e.what();
    raise_login_failure(e, "000 " + r.url, url_, token_login);
  }
}

// The argument is not used: the token travels in the Token header, which
// prepare_server_ping_payload() fills from token_. The member must therefore be set before, as
// keylogin() does.
Quantor::Reply Quantor::server_login_with_token(const std::string&) {
  debug("__server_login_with_token ");
  return login_request(prepare_server_ping_payload({{"activity", "token_login"}}), true);
}

Quantor::Reply Quantor::server_login_with_email(const std::string& user_email, const std::string& md5) {
  debug("Quantor.__server_login_with_email()");
  auto reply =
      login_request(prepare_server_ping_payload({{"login", user_email}, {"hash", md5}, {"activity", "email_login"}}),
                    false);
  debug("Quantor.login(): " + std::to_string(reply.first));
  return reply;
}

// Takes over a successful sign-in and saves its key. A code outside 2xx changes nothing and does
// not throw, so callers have to look at loggedin_ or at the code.
void Quantor::unpack_login_response(long code, const std::optional<Value>& response) {
  if (code < 200 || code >= 300) {
    debug("unpack login response error " + cloud::shown(response));
    return;
  }
  // Checked before any member is set, so a reply that cannot be used leaves the session as it was.
  if (!response || !response->contains("userid")) throw std::runtime_error("the sign-in reply has no userid");
  debug("unpack login successful response userid=" + cloud::field_text(*response, "userid"));
  loggedin_ = true;
  if (response->contains("token")) token_ = cloud::field_text(*response, "token");
  userid_ = cloud::field_text(*response, "userid");
  if (response->contains("key")) key_ = cloud::field_text(*response, "key");
  // A session that began with a key from the current folder writes back to that folder only, so
  // the home key file is not replaced.
  write_key_file(key_, key_source_ != KeySource::Local);
}

std::string Quantor::prompt_user_email() {
  std::cout << "Please login on " << server_ << std::endl;
  // Asks again after an empty line. End of input cannot loop here, because read_line() throws
  // then.
  for (;;) {
    std::string line = cloud::read_line("Tessaro user email: ", false);
    if (!line.empty()) return line;
  }
}

// Hands back the digest and not the text, the same form that login() makes from a password given
// as an argument.
std::string Quantor::prompt_user_password() {
  for (;;) {
    std::string line = cloud::read_line("Password: ", true);
    if (!line.empty()) return cc::md5_hex(line);
  }
}

}  // namespace tessaro::velmora
