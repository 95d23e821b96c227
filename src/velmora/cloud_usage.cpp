// The usage header set that identifies the client, and the usage ping.
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "core/kiv_version.h"
#include "core/log.h"
#include "support/pyformat_detail.h"
#include "velmora/cloud_internal.h"
#include "velmora/cloudconnect.h"

namespace tessaro::velmora {

namespace log = core::log;
using cloud::debug;
using cloud::Value;
namespace cc = cloudconnect;

namespace {

// Stops at the first sequence that does not decode; an empty string is valid.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!support::pyformat::detail::decode_utf8(s, i, cp)) return false;
  return true;
}

// A HOME that is set but empty counts as unset, and the user database is asked next. The result is
// returned as a copy, since getpwuid() may reuse its storage at the next call. "" means that
// neither source names a folder.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()))
    if (pw->pw_dir) return pw->pw_dir;
  return "";
}

// Local time as 2021-03-04-15:06:07.123456, the fraction left out when it
// is zero.
std::string timestamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H:%M:%S", &tm);
  std::string out = text;
  if (tv.tv_usec != 0) {
    char frac[16];
    // Padded to six digits so that the fraction keeps its value: 1234 microseconds are ".001234",
    // not ".1234".
    std::snprintf(frac, sizeof frac, ".%06ld", static_cast<long>(tv.tv_usec));
    out += frac;
  }
  return out;
}

// Whole words with exact case are compared, and elements that are not strings are passed over.
// This is why get_command() lists both spellings of the account commands.
bool has_word(const Value& words, const std::string& w) {
  for (const auto& x : words)
    if (x.is_string() && x.get<std::string>() == w) return true;
  return false;
}

// An absent count is reported as "0"; a string is used without quotes and a number as its digits.
std::string count_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "0";
  return v.dump();
}

// Replaces the value in place when the name is there, else appends, so a name put this way appears
// once and the order stays. Names are compared with their case.
void put(cc::Headers& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (h.first == name) {
      h.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

// Logged form of a header set: the token left out.
std::string shown(const cc::Headers& headers) {
  Value v = Value::object();
  for (const auto& [k, val] : headers)
    if (k != "Token") v[k] = val;
  return v.dump();
}

}  // namespace

// Identifies the user by the first 10 hex digits of the MD5 of the home folder's last part, or by
// a fixed word when there is no usable name. The name itself is not returned.
std::string Quantor::get_user_hash() {
  std::string home = home_folder();
  std::string value;
  if (home.empty()) {
    value = "unknown";
  } else {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // For "/home/user.lab/" the trailing slash is already gone, so the name is "user.lab". Without
    // any slash find_last_of() gives npos, and npos + 1 is 0, which keeps the whole text.
    std::string name = home.substr(home.find_last_of('/') + 1);
    auto dot = name.find_last_of('.');
    // Cuts an ending, so "user.lab" becomes "user". A dot at the start or the end is no ending:
    // ".user" and "user." stay whole.
    if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) name.resize(dot);
    if (valid_utf8(name)) {
      value = cc::md5_hex(name).substr(0, 10);
    } else {
      cloud::log_at(core::logging::WARNING, "UnicodeError hashing " + name);
      value = "UnicodeError";
    }
  }
  debug("__get_user_hash() -> " + value);
  return value;
}

// The first match wins, so the order of the tests is the rule: account commands come before
// -measureonly and -cleanonly, and the model is looked at last.
std::optional<std::string> Quantor::get_command() {
  const Value& w = log::get_command();
  auto any = [&](const char* a, const char* b) { return has_word(w, a) || has_word(w, b); };
  if (any("login", "LOGIN")) return "login";
  if (any("logout", "LOGOUT")) return "logout";
  if (any("chpasswd", "CHPASSWD")) return "chpasswd";
  if (any("wipe", "WIPE")) return "wipe";
  if (has_word(w, "-measureonly")) return "measure";
  if (has_word(w, "-cleanonly")) return "clean";
  // A model word counts only together with -f or -forcemodel, so a stray "NN" among the arguments
  // does not change the result. The words "data.csv -f NN" give build_NN, while "data.csv NN"
  // gives build_RF.
  if (!any("-f", "-forcemodel")) return "build_RF";
  if (has_word(w, "NN")) return "build_NN";
  if (has_word(w, "DT")) return "build_DT";
  if (has_word(w, "RF")) return "build_RF";
  // A forced model other than the three above has no name here; the caller turns this into an
  // empty Command, which is then not sent.
  return std::nullopt;
}

cc::Headers Quantor::get_csv_specs() {
  Value dm = log::get_session_value("datameter");
  // empty() is also true for {} and [], so a datameter without content yields no specs at all
  // instead of four zero headers.
  if (dm.is_null() || dm.empty()) {
    debug("session datameter not found.");
    return {};
  }
  // A missing member, or a datameter that is no object, counts as "0" and does not throw.
  auto count = [&](const char* k) { return dm.is_object() && dm.contains(k) ? count_text(dm[k]) : "0"; };
  cc::Headers specs{{"instances", count("instances")},
                    {"attributes", count("attributes")},
                    {"classes", count("classes")},
                    {"file-size-MB", count_text(log::get_session_value("filesize_in_mb"))}};
  debug("session datameter " + shown(specs));
  return specs;
}

// Builds the headers in three layers, each able to replace values of the one before: the session's
// own fields, the data specs, then the caller's seed. A seed with "Command" thus overrides the
// command found in the arguments.
cc::Headers Quantor::prepare_server_ping_payload(const cc::Headers& seed_headers) {
  Value errors = log::get_session_value("errors");
  cc::Headers h{{"Token", token_},
                {"User-Hash", get_user_hash()},
                {"Userid", userid_},
                {"Loggedin", loggedin_ ? "YES" : "NO"},
                {"Kiv-Distro", "---"},
                {"Kiv-Version", core::kiv_version::KivVersion::get_version()},
                {"Timestamp", timestamp()},
                {"Command", get_command().value_or("")},
                {"Error-Count", errors.is_null() ? "0" : count_text(errors)}};
  for (const auto& [k, v] : get_csv_specs()) put(h, k, v);
  for (const auto& [k, v] : seed_headers) put(h, k, v);
  cc::Headers out;
  // Headers with empty values are left out, so a session without a token sends no Token header.
  // The pairs are moved because h is not used again.
  for (auto& kv : h)
    if (!kv.second.empty()) out.push_back(std::move(kv));
  return out;
}

namespace {

// One GET with the usage headers that never disturbs the run: a failure
// becomes a run-report warning.
void usage_request(const std::string& what, const cc::Headers& headers, const std::string& server, int port,
                   const std::string& path) {
  try {
    std::string address = "https://" + server + ":" + std::to_string(port) + cc::VERSION + path;
    debug(what + " request(" + address + ", " + shown(headers) + ")");
    https::Request r;
    r.url = address;
    r.headers = headers;
    cloud::limit_as_sign_in(r);
    // The trust file is picked for the server in the argument, which need not be the one the
    // session is signed in to.
    r.cafile = cc::trust_file(server);
    // Just the status counts; the body is not looked at.
    long status = https::perform(r).status;
    // The caller's `what` selects the log label, so any text other than "ping" is logged as the
    // report request.
    std::string label = what == "ping" ? "Quantor.server_ping(): " : "Quantor.open_html_report(): ";
    if (status == 200)
      debug(label + std::to_string(status));
    else
      cloud::log_at(core::logging::ERROR, label + std::to_string(status) + " error response code");
  } catch (const https::TransportError& e) {
    using K = https::FailureKind;
    const char* prefix = e.kind == K::HttpOrTimeout      ? "HTTPError or Timeout failed login connection with exception "
                         : e.kind == K::TooManyRedirects ? "TooManyRedirects failed login connection with exception "
                                                         : "ConnectionError failed http error login with exception ";
    log::warning(prefix + std::string(e.what()), log::Failure(e));
  } catch (const std::invalid_argument& e) {
    log::warning(std::string("ConnectionError failed http error login with exception ") + e.what(), log::Failure(e));
  }
}

// Strings go over without quotes and other values as JSON text: {"rows": 12} becomes the header
// rows with the value "12". A payload that is no object gives no headers.
cc::Headers seed_of(const Value& payload) {
  cc::Headers seed;
  if (payload.is_object())
    for (const auto& [k, v] : payload.items()) seed.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return seed;
}

}  // namespace

void Quantor::server_ping(const Value& payload, const std::string& server, int port) {
  debug("Quantor.server_ping(" + server + " " + std::to_string(port) + ")");
  cc::Headers headers;
  // Collecting the headers may throw as well. Here this becomes a warning and no request is sent,
  // so a ping cannot stop the run for that reason.
  try {
    headers = prepare_server_ping_payload(seed_of(payload));
  } catch (const std::exception& e) {
    log::warning(std::string("ConnectionError failed http error login with exception ") + e.what(), log::Failure(e));
    return;
  }
  usage_request("ping", headers, server, port, "/ping");
}

void Quantor::open_html_report(const Value& report_payload, const std::string& server, int port) {
  // The activity is set first and the payload put over it, so a payload with its own "activity"
  // replaces this one.
  cc::Headers seed{{"activity", "html_report"}};
  for (const auto& [k, v] : seed_of(report_payload)) put(seed, k, v);
  cc::Headers headers = prepare_server_ping_payload(seed);
  usage_request("open_html_report", headers, server, port, "/htmlreport");
}

}  // namespace tessaro::velmora
