// The backend's service: the operation table that turns each backend
// operation into one tool command and runs it, one job at a time, through
// the in-process command runner. A local run calls it directly; the server
// mode publishes it over XML-RPC.
#pragma once
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::velmora::rpcserver {

using Value = nlohmann::ordered_json;

// A session token that the user store refuses.
struct UnAuthorizedUserException : std::exception {
  const char* what() const noexcept override { return "UnAuthorizedUserException"; }
};

// An argument of the wrong kind, a missing one, or a file name that is not a
// plain name inside the user's folder.
struct InvalidArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A name that is not in the operation table.
struct NoSuchOperation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UserRecord {
  bool valid = false;
  std::string token, userid, userdir, email, key;
};

class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual UserRecord authenticate_token(const std::string& token) = 0;
};

// The user store of a local run: one user, the running process, whose folder
// is the local session's working folder; every token is accepted, since no
// other party can reach an in-process backend.
class localdb : public UserStore {
 public:
  explicit localdb(std::string workingdir);
  std::string usersdir() const { return userdir_; }
  UserRecord authenticate_token(const std::string& token) override;

 private:
  std::string userdir_, userid_;
};

extern const std::string VERSION_TEXT;

std::string about();
double version();

// True while the job in the slot runs; empties the slot once it has ended.
bool isBusy();
// Waits up to `seconds` for the job in the slot to end (returns at once when
// the slot is empty); true when no job runs any more.
bool wait_idle(double seconds);
// How the job last taken out of the slot ended: its tool's exit status (0:
// success), -9 when killed, -15 when terminated before it ended; 0 before any.
int last_job_status();
// Its tool's one-line reason when it failed (virtualos::Process::
// failure_reason); empty when it succeeded. The operation lastJobStatus
// answers both for the caller's own last job, whoever ran one since, as
// {"status": ..., "reason": ...}, the reason's paths in the job's folder
// shortened to the files' names there, each name cut short.
std::string last_job_reason();
// Asks the job in the slot to end early, keeping what it has (a rigor run
// keeps its best model); it stays busy until its tool has ended.
void stop_job();
// Gives up on the job in the slot: its programs end, its tool is asked to
// stop and given a moment to, the standard streams are the caller's again
// and the slot is empty (last_job_status -15 unless it ended meanwhile).
void abandon_job();

// Prints on the console (past a job's capture), raises the termination flag
// and, with a job in the slot, stops it and ends the process with status 0.
// A call that waits for the stopped job ends with an error instead of its
// result.
void terminate();
void kill();
// Prints the signal's line on the console; the terminate signal (15) calls
// terminate(), every other signal that ends a process stops the job in the
// slot, removes the process's scratch files and ends it with 128 + signum.
void signalhandler(int signum);
bool server_terminating();
// Runs before terminate() or kill() end the process, so that the server can
// send the answers of the calls still in progress first.
void set_before_exit(std::function<void()> hook);

// Prepares for a local run on the local session's working folder: the log
// folder is its parent and the user store a localdb for it.
void init(const std::string& workingdir);
// Prepares for the server mode.
void configure(std::shared_ptr<UserStore> store, const std::string& logdir);

// Runs the named operation with positional arguments (token first where one
// is taken); trailing arguments with defaults may be left out. Throws
// NoSuchOperation, UnAuthorizedUserException, InvalidArgument, or the
// runner's errors.
Value call(const std::string& op, const Value& args);

// Refuses, before the call waits for anything, a caller whose token the
// user store does not accept (UnAuthorizedUserException) for an operation
// that takes one; call() checks it again. Answers the caller's user id (empty
// for an operation without a token); a store that cannot judge throws.
std::string admit(const std::string& op, const Value& args);
// True when the user store accepts the token: the check every operation
// makes, for a caller that only wants to know (false without a store).
bool token_accepted(const std::string& token);

// True for the operations that may start a job; false for those that only
// read (about, version, isBusy, lastJobStatus) and for names outside the
// table: the server runs those at once, without waiting for its turn. They
// read the module's state under its own short lock, beside a running
// operation.
bool takes_turn(const std::string& op);

// The operations the server publishes, in publishing order.
const std::vector<std::string>& published_operations();

// The tool words an operation would run for these arguments in this user
// folder (no token check, no job).
std::vector<std::string> command_words(const std::string& op, const Value& args,
                                       const std::string& userdir);

}  // namespace tessaro::velmora::rpcserver
