// The in-process command runner: starts a backend tool's run() on a thread
// of this process, with the process-wide standard output and error captured
// in memory while it runs. Shaped like a process launcher so the backend and
// the rigor runner use it in place of one.
#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaro::velmora::virtualos {

constexpr int PIPE = 1;
// The backend's folder name; tools are found through the tool table, so it
// names no search path here.
constexpr const char* BACKEND = "velmora";

// The tool word names no tool (or is missing).
struct NoSuchTool : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// poll() or communicate() on a job whose output was already collected.
struct SpentJob : std::logic_error {
  using std::logic_error::logic_error;
};

struct JobState;

class Process {
 public:
  // cmd: the tool word (only its last path component names the tool), then
  // the argument words, each handed to run() unchanged.
  explicit Process(const std::vector<std::string>& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the job and answers {captured standard output}, or {"killed"}
  // when kill() was called before it ended. Restores the streams the job
  // found; callable once. A console interrupt's reaction (support/interrupt)
  // ends the wait: the job's programs are ended, the streams restored, and
  // the reaction's exception passes on.
  std::vector<std::string> communicate();
  // nullopt while running; 0 once finished or terminated (restoring the
  // streams); -9 once killed (streams untouched).
  std::optional<int> poll();
  // Asks the tool (and the tools it runs) to end early at its next stop
  // point (support/interrupt), keeping what it has; the job counts as
  // running until its thread has ended.
  void stop();
  // Both end the programs the tool started (their process groups) and ask
  // the tool to stop; the job counts as ended at once, though its thread may
  // need a moment to reach its next stop point.
  void terminate();
  void kill();

  // How the tool ended: nullopt while it runs; 0 for a normal return or
  // ToolExit{0}; the ToolExit status; -1 for any other failure.
  std::optional<int> exit_status() const;
  // Why a failed tool ended, in one line: the reason it logged ("Processing
  // ended due to: ..."), else the exception that ended it, else its last
  // line of errors. Empty while it runs and when it succeeded.
  std::string failure_reason() const;
  // Waits up to `seconds` for the tool's thread to end; true when it has.
  bool wait_for(double seconds) const;

 private:
  void restore();
  std::shared_ptr<JobState> st_;
  bool restored_ = false;
  bool spent_ = false;
};

// Starts a job. shell, universal_newlines, stdout and stderr are accepted
// for a launcher's call shape and change nothing.
std::unique_ptr<Process> Popen(const std::vector<std::string>& cmd, bool shell = false,
                               bool universal_newlines = false, int stdout_ = 0, int stderr_ = 0);

// How many tools still run on their threads, collected or not. A process
// must not end normally (destroying its static objects) under one.
int jobs_running();

// Adds a tool known only to this process's runner (tests, extensions); it
// is found before the tool table's entry of the same name.
void register_tool(const std::string& name, void (*run)(const std::vector<std::string>&));

// Installs the switchable standard streams and sends the learning libraries'
// console output into them. Idempotent; Popen calls it.
void install_capture();

}  // namespace tessaro::velmora::virtualos
