// The error kinds that sessions and the facade raise, shared by the local
// session and the cloud session.
#pragma once
#include <stdexcept>
#include <string>

#include "core/exitcodes.h"

namespace tessaro::velmora {

// A service that cannot be reached, or an operation a session cannot offer.
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file that is not where an upload or a download expects it.
struct FileNotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The account service refused the credentials: every sign-in attempt, or
// the old password of a password change.
struct Refused : ConnectionError {
  using ConnectionError::ConnectionError;
};

// Sign-in refused for stored credentials.
struct AuthenticationError : std::runtime_error {
  explicit AuthenticationError(const std::string& msg = "") : std::runtime_error(msg) {}
};

// The local session's private working folder cannot be made (the
// temporary folder is missing, full or not writable).
struct WorkingFolderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A prompt whose standard input has ended and is no terminal: no answer
// can come, so asking again is pointless.
struct NoAnswer : std::runtime_error {
  std::string prompt;  // without its trailing blank
  explicit NoAnswer(const std::string& p) : std::runtime_error(core::exitcodes::no_answer(p)), prompt(p) {}
};

// A backend job (a split or a build) whose tool ended with a failure.
struct JobFailed : std::runtime_error {
  int status;
  JobFailed(const std::string& what, int s) : std::runtime_error(what), status(s) {}
};

}  // namespace tessaro::velmora
