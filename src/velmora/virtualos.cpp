#include "velmora/virtualos.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/exitcodes.h"
#include "support/capture.h"
#include "support/exits.h"
#include "support/interrupt.h"
#include "support/subprocess.h"
#include "tools/launcher.h"
#include "tools/tool_table.h"

namespace tessaro::velmora::virtualos {

namespace cap = support::capture;

struct JobState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::string reason;  // a failed tool's one-line reason
  std::atomic<bool> terminated{false};
  // Asked by stop(), terminate() and kill(); also stands when the job that
  // started this one is asked to stop.
  std::shared_ptr<support::interrupt::StopRequest> stop;
  std::atomic<bool> killed{false};
  std::shared_ptr<std::stringbuf> out, err;
  cap::Target old_out, old_err;
  // The programs the tool starts; ended with the job.
  std::shared_ptr<support::subprocess::Group> children = std::make_shared<support::subprocess::Group>();
};

namespace {

std::atomic<int> g_running{0};

std::mutex extra_mu;
std::map<std::string, tools::ToolRun>& extra_tools() {
  static std::map<std::string, tools::ToolRun> m;
  return m;
}

tools::ToolRun find_tool(const std::vector<std::string>& cmd) {
  if (cmd.empty() || cmd[0].empty()) throw NoSuchTool("no such tool: (none given)");
  const std::string name = tools::launcher::tool_name(cmd[0]);
  {
    std::lock_guard<std::mutex> lock(extra_mu);
    auto e = extra_tools().find(name);
    if (e != extra_tools().end()) return e->second;
  }
  const auto& table = tools::tool_table();
  auto it = table.find(name);
  if (it == table.end()) throw NoSuchTool("no such tool: " + name);
  return it->second;
}

// The job thread: a tool's exit or failure ends only this thread; its
// outcome is kept for whoever asks.
// One line that says why a tool failed: what it logged as the reason it
// ended, else the exception that ended it, else its last line of errors.
std::string failure_reason(const std::string& errors, const std::string& raised, int status) {
  const std::string prefix = core::exitcodes::kProcessingEndedPrefix;
  std::string last, logged;
  std::size_t start = 0;
  while (start < errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
    auto at = line.find(prefix);
    if (at != std::string::npos) logged = line.substr(at + prefix.size());
    start = end + 1;
  }
  if (!logged.empty()) return logged;
  if (!raised.empty()) return raised;
  if (!last.empty()) return last;
  return "exit status " + std::to_string(status);
}

void run_job(std::shared_ptr<JobState> st, std::shared_ptr<std::stringbuf> err, tools::ToolRun run,
             std::vector<std::string> args) {
  struct Running {  // counted from before the thread started
    ~Running() { --g_running; }
  } running;
  int status = 0;
  std::string raised;
  support::subprocess::GroupScope scope(st->children);
  support::interrupt::StopScope stop(st->stop);
  try {
    run(args);
  } catch (const support::interrupt::Stopped&) {
    status = -1;
    raised = "stopped on request";
  } catch (const support::ToolExit& e) {
    status = e.status;
    raised = e.reason;
  } catch (const std::exception& e) {
    std::cerr << "Exception in job thread: " << e.what() << '\n';
    status = -1;
    raised = e.what();
  } catch (...) {
    std::cerr << "Exception in job thread\n";
    status = -1;
  }
  std::cout.flush();
  std::string reason;
  if (status != 0) {
    std::cerr.flush();
    reason = failure_reason(err ? err->str() : std::string(), raised, status);
  }
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->status = status;
    st->reason = std::move(reason);
    st->done = true;
  }
  st->cv.notify_all();
}

}  // namespace

int jobs_running() { return g_running.load(); }

void register_tool(const std::string& name, void (*run)(const std::vector<std::string>&)) {
  std::lock_guard<std::mutex> lock(extra_mu);
  extra_tools()[name] = run;
}

namespace {

// Tools that start tools (the rigor runner) do it through this runner, as
// nested jobs, whenever it is linked in.
std::string launch_nested(const std::vector<std::string>& cmd) {
  auto job = Popen(cmd, true, true, PIPE);
  auto out = job->communicate();
  return out.empty() ? std::string() : out[0];
}

}  // namespace

void install_capture() {
  static std::once_flag once;
  std::call_once(once, [] {
    cap::install();
    tools::launcher::bind(&launch_nested);
  });
}

Process::Process(const std::vector<std::string>& cmd) : st_(std::make_shared<JobState>()) {
  tools::ToolRun run = find_tool(cmd);
  st_->stop = std::make_shared<support::interrupt::StopRequest>(support::interrupt::current_stop());
  install_capture();
  st_->err = std::make_shared<std::stringbuf>();
  st_->out = std::make_shared<std::stringbuf>();
  st_->old_err = cap::exchange_err(st_->err);
  st_->old_out = cap::exchange_out(st_->out);
  std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  ++g_running;
  try {
    std::thread(run_job, st_, st_->err, run, std::move(args)).detach();
  } catch (...) {
    --g_running;
    restore();
    throw;
  }
}

// A job dropped while its tool still runs keeps its state alive through the
// thread's own reference; the thread is detached like a daemon.
Process::~Process() = default;

bool Process::wait_for(double seconds) const {
  std::unique_lock<std::mutex> lock(st_->mu);
  return st_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return st_->done; });
}

std::string Process::failure_reason() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->reason;
}

std::optional<int> Process::exit_status() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (!st_->done) return std::nullopt;
  return st_->status;
}

void Process::restore() {
  if (restored_) return;
  restored_ = true;
  cap::exchange_out(st_->old_out);
  cap::exchange_err(st_->old_err);
}

std::vector<std::string> Process::communicate() {
  if (spent_) throw SpentJob("I/O operation on closed file: the job's output was already collected");
  try {
    // Short steps, so that an interrupt is acted on at once.
    while (!wait_for(support::interrupt::kStep)) {
      support::interrupt::check();
      if (st_->terminated) break;
      if (st_->killed) return {"killed"};
    }
  } catch (...) {
    // The caller gives up on the job: the tool is asked to stop, its
    // programs end with it, and the streams are the caller's again.
    st_->stop->request();
    st_->children->stop();
    restore();
    spent_ = true;
    throw;
  }
  restore();
  spent_ = true;
  std::string text = st_->out->str();
  st_->out.reset();
  st_->err.reset();
  return {text};
}

std::optional<int> Process::poll() {
  if (spent_) throw SpentJob("I/O operation on closed file: the job's output was already collected");
  if (st_->killed) return -9;
  bool ended;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    ended = st_->done;
  }
  if (ended || st_->terminated) {
    restore();
    return 0;
  }
  return std::nullopt;
}

void Process::stop() { st_->stop->request(); }

void Process::terminate() {
  std::cerr << "virtualos.terminate()" << std::endl;
  st_->stop->request();
  st_->terminated = true;
  st_->children->stop();
}

void Process::kill() {
  std::cerr << "virtualos.kill()" << std::endl;
  st_->stop->request();
  st_->killed = true;
  st_->children->stop();
}

std::unique_ptr<Process> Popen(const std::vector<std::string>& cmd, bool, bool, int, int) {
  return std::make_unique<Process>(cmd);
}

}  // namespace tessaro::velmora::virtualos
