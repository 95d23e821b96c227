// Child processes from an argument vector, looked up on PATH, never through
// a shell. A child inherits only its three standard streams (never a socket
// or file of this process) and starts its own process group, so that ending
// it ends whatever it started in turn (a worker pool) as well. A child never
// outlives this process: it is killed when this process ends, however it
// ends.
#pragma once
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::support::subprocess {

struct Result {
  int status = -1;        // exit status, or 128 + signal number when killed
  std::string out, err;   // captured standard output and error
};

struct Options {
  std::string input;                 // written to the child's standard input
  std::string cwd;                   // working folder; empty: inherited
  std::vector<std::string> env_set;  // "NAME=value" entries added or replaced
  double timeout_seconds = 0;        // 0: wait forever; else kill and status = -1
};

// The children started on the threads that joined it, so that whoever waits
// for those threads can end them: each job of the command runner keeps one.
class Group {
 public:
  // Ends every child still running (its whole process group) and makes
  // every later start under this group fail.
  void stop();
  bool stopped() const;

  // Used by run(): false (and nothing kept) once stopped.
  bool add(pid_t child);
  void remove(pid_t child);

 private:
  mutable std::mutex mu_;
  std::vector<pid_t> live_;
  bool stopped_ = false;
};

// Makes `group` the group of the children that this thread starts while the
// scope lives.
class GroupScope {
 public:
  explicit GroupScope(std::shared_ptr<Group> group);
  ~GroupScope();
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;

 private:
  std::shared_ptr<Group> previous_;
};

// A child ended because its group was stopped.
struct Stopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs argv[0] (looked up on PATH) with argv; collects both outputs without
// deadlock. Throws std::runtime_error when the program cannot be started,
// Stopped when the thread's group was stopped. On the thread that reacts to
// a console interrupt (support/interrupt) the reaction may end the wait: the
// child is ended first, then the reaction's exception passes on.
Result run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace tessaro::support::subprocess
