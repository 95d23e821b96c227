// The console prompts and the password change with its strength rules.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <iostream>

#include "core/log.h"
#include "support/exits.h"
#include "support/pyformat.h"
#include "support/pyformat_detail.h"
#include "velmora/cloud_internal.h"
#include "velmora/cloudconnect.h"
#include "velmora/interrupt.h"

namespace tessaro::velmora {

namespace log = core::log;
namespace cc = cloudconnect;
using cloud::debug;

namespace {

// Undecodable input is counted as U+FFFD instead of being refused, so length and strength can be
// worked out for any typed bytes. The loop relies on decode_utf8() moving i forward, also when it
// fails.
std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  std::size_t i = 0;
  char32_t cp;
  while (i < utf8.size()) {
    if (!support::pyformat::detail::decode_utf8(utf8, i, cp)) cp = 0xFFFD;
    out += cp;
  }
  return out;
}

// Echo off on the terminal for as long as it lives.
class NoEcho {
 public:
  NoEcho() {
    // Piped input has no echo to switch off, so active_ stays false there and the destructor does
    // nothing.
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also throws away input typed but not yet read, so keys hit before the prompt do
      // not become part of the password.
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::cout << std::endl;  // the Enter the user typed was not shown
  }
  // A copy would restore the terminal and print the line end a second time.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

const char* const ADVICE[] = {
    "Tessaro Velmora(tm) account change password.",
    "Note: Tessaro does not believe in providing password generation rules as they make cracking easier.",
    "Instead, we rely on measuring the complexity of a new password. A good password is complex but easy to "
    "remember.",
    "For example, good passwords are the beginning letters of the words of an imaginary sentence as described here:",
    "https://en.wikipedia.org/wiki/Password_strength",
    "Try to vary upper and lower case and also add special characters or numbers.",
    "The minimum password length is 10 characters.",
    "",
};

}  // namespace

namespace cloud {

std::string read_line(const std::string& prompt, bool secret) {
  std::cout << prompt << std::flush;
  // Held in an optional so that it can be ended early, before an interrupt is acted on; otherwise
  // it ends when the function returns or throws.
  std::optional<NoEcho> no_echo;
  if (secret) no_echo.emplace();
  std::string line;
  for (;;) {
    if (interrupt::pending()) {
      // Echo has to be back before act() runs, because the terminal would otherwise stay silent if
      // control does not come back through this function.
      no_echo.reset();
      interrupt::act();
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // Waits at most 100 ms, so that the check for a pending interrupt at the top of the loop comes
    // round again even when nobody types. A time-out and an interrupted poll both just go round
    // once more.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("cannot read standard input");
    if (ready <= 0) continue;
    char c;
    // One byte at a time, so that nothing after the line feed is taken: with piped input the next
    // prompt must still find its own line.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A terminal may be typed on again; any other input that ended
      // never gives an answer, however often it is asked.
      if (::isatty(STDIN_FILENO)) throw std::runtime_error("end of input at the prompt");
      std::cout << std::endl;
      // The exception names the prompt without its trailing blanks: "New password: " becomes "New
      // password:".
      std::string shown = prompt;
      while (!shown.empty() && shown.back() == ' ') shown.pop_back();
      throw NoAnswer(shown);
    }
    if (c == '\n') break;
    line += c;
  }
  // Input with CR LF line ends would otherwise leave a carriage return in the password and change
  // its digest.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace cloud

namespace cloudconnect {

// The average of log2(distance + 1) over neighbouring characters, scaled so that an average of 6
// is 100 percent. "abd" has distances 1 and 2, so 1 + 1.585 = 2.585, times 100 / (6 * 2) gives
// about 21.5. Repeated characters add 0, and distances above 63 can lift the result over 100.
double passwd_strength(const std::string& utf8) {
  std::u32string s = code_points(utf8);
  // With fewer than two characters there is no pair, and the division at the end would have no
  // valid count.
  if (s.size() < 2) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    // Converted before subtracting, because char32_t is unsigned and 'a' - 'b' would wrap round to
    // a huge number.
    double d = std::fabs(static_cast<double>(s[i]) - static_cast<double>(s[i + 1]));
    sum += std::log(d + 1) / std::log(2.0);
  }
  return sum * 100.0 / (6.0 * static_cast<double>(s.size() - 1));
}

// Length is counted in code points, so an accented letter stored in two bytes counts once. The
// length is tested first, and just the first rule that fails is reported.
bool check_passwd_complexity(const std::string& password) {
  if (code_points(password).size() < static_cast<std::size_t>(MINLENGTH)) {
    log::report("Minimum password length must be " + std::to_string(MINLENGTH) + " characters.", 0);
    return false;
  }
  double strength = passwd_strength(password);
  if (strength < MINSTRENGTH) {
    log::report("Minimum password strength is " + std::to_string(static_cast<int>(MINSTRENGTH)) + "%. Yours is " +
                    support::pyformat::float_repr(strength) + "%",
                0);
    return false;
  }
  return true;
}

}  // namespace cloudconnect

// Returns false without any prompt when nobody is signed in. Otherwise it asks until a new
// password passes all three tests (different, strong enough, confirmed) and sends the digests of
// both passwords, not their text.
bool Quantor::change_passwd() {
  if (!loggedin_) return false;
  for (const char* line : ADVICE) std::cout << line << "\n";
  std::cout << std::flush;
  // Asked once and not checked here: whether it is right is known from the service's answer, where
  // 400 means refused.
  const std::string oldpw = cloud::read_line("Enter old password: ", true);
  const std::string oldmd5 = cc::md5_hex(oldpw);
  std::string newmd5;
  for (;;) {
    std::string newpw = cloud::read_line("New password: ", true);
    if (newpw == oldpw) {
      std::cout << "New password is identical to old one. Please try again." << std::endl;
      continue;
    }
    if (!cc::check_passwd_complexity(newpw)) {
      std::cout << "Please try again." << std::endl;
      continue;
    }
    newmd5 = cc::md5_hex(newpw);
    // A mismatch goes back to the new password, not just to the confirmation, since either of the
    // two entries may hold the typing error.
    if (cloud::read_line("Confirm password: ", true) != newpw) {
      std::cout << "Given passwords do not match. Please try again." << std::endl;
      continue;
    }
    break;
  }
  https::Request r;
  r.url = url_ + "/login";
  r.headers = {{"token", token_}, {"oldmd5", oldmd5}, {"newmd5", newmd5}};
  cloud::limit_as_sign_in(r);
  r.cafile = cafile_;
  long status = 0;
  try {
    https::Response res = https::perform(r);
    status = res.status;
    debug("Quantor.change_password(): <" + std::to_string(status) + ">");
    // The syntax test comes before the status is judged, so a reply that is not JSON ends as
    // ConnectionError whatever its code, even 200 or 400.
    if (!cloud::Value::accept(res.body)) throw std::runtime_error("the reply is not JSON");
  } catch (const std::exception& e) {
    log::warning(std::string("Connection error ") + e.what(), log::Failure(e));
    throw ConnectionError("change_password Could not access server " + url_);
  }
  // A password that was not changed ends the command as a failure, named by
  // its cause, never as a success.
  if (status == 400) throw Refused("Old password provided did not match database. Did not change anything.");
  if (status != 200)
    throw ConnectionError("change_password: the account service " + url_ + " answered with code " +
                          std::to_string(status) + ". Did not change anything.");
  std::cout << "Password changed." << std::endl;
  log::note("Password changed.");
  return true;
}

}  // namespace tessaro::velmora
