#include "velmora/rpcserver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "support/capture.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "support/pyformat.h"
#include "support/text.h"
#include "velmora/backendversion.h"
#include "velmora/gpu.h"
#include "velmora/virtualos.h"

namespace tessaro::velmora::rpcserver {

const std::string VERSION_TEXT = backendversion::version_text();

namespace {

// The module's state. The server's operation, the isBusy calls it answers
// beside it (they take no turn) and its signal watcher all reach the job
// slot, hence the lock; it is only held briefly, never while waiting.
std::recursive_mutex state_mu;
// Shared, so that a wait on the job outlives its slot being emptied by a
// concurrent isBusy.
std::shared_ptr<virtualos::Process> PROCESS;
// The job in the slot is a synchronous call's, which collects its output
// and empties the slot itself: isBusy, which the server answers beside that
// call, only reads that it is there.
bool COLLECTED_BY_CALLER = false;
std::shared_ptr<UserStore> database;
std::optional<std::string> LOGDIR;
std::atomic<bool> SERVERTERMINATE{false};
// Seconds that giving up on a job waits for its tool to stop.
constexpr double kAbandonWait = 1.0;
std::function<void()> BEFOREEXIT;
// Whose job is in the slot, and its files as its reason may quote them: the
// user's folder and the names the caller gave.
struct JobFiles {
  std::string userid, userdir;
  std::vector<std::string> names;
};
JobFiles JOBFILES;
// How a job ended: its status, its reason and its files.
struct LastJob {
  int status = 0;
  std::string reason;
  JobFiles files;
};
// The job last taken out of the slot, whoever ran it; and each user's own
// last job, which is all that user is told of.
LastJob LASTJOB;
std::map<std::string, LastJob> LASTJOBS;

// Empties the slot, keeping how its job ended.
void drop_job(std::optional<int> polled) {
  if (!PROCESS) return;
  LastJob ended;
  if (polled && *polled == -9) {
    ended.status = -9;
    ended.reason = "killed";
  } else {
    auto st = PROCESS->exit_status();
    ended.status = st ? *st : -15;
    ended.reason = st ? PROCESS->failure_reason() : "terminated";
  }
  ended.files = std::move(JOBFILES);
  JOBFILES = {};
  PROCESS.reset();
  COLLECTED_BY_CALLER = false;
  LASTJOBS[ended.files.userid] = ended;
  LASTJOB = std::move(ended);
}

[[noreturn]] void end_process() {
  std::function<void()> hook;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    hook = BEFOREEXIT;
  }
  if (hook) hook();
  // The stopped job may not have reached its stop point: what it was
  // writing must not stay behind in the user's folder.
  support::fs::remove_scratch();
  // Static destructors must not run under a tool thread that is still going.
  support::capture::flush();
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}

// Seconds a signal other than the terminate signal gives the job to stop
// before the process ends without it: with the watcher's own step, within
// the half second in which an interrupt must end the program.
constexpr double kEndingGrace = 0.3;

// Any ending signal but the terminate signal: the job stops, its scratch
// files go, and the process ends as the signal's default action would have
// ended it, with no further line.
[[noreturn]] void end_on_signal(int signum) {
  std::shared_ptr<virtualos::Process> job;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    SERVERTERMINATE = true;
    job = PROCESS;
    if (job) job->terminate();
  }
  if (job) job->wait_for(kEndingGrace);
  support::fs::remove_scratch();
  support::capture::flush();
  std::cout.flush();
  std::_Exit(128 + signum);
}

// ---- argument kinds -------------------------------------------------------

enum class Kind { Token, File, Flag, Int, IntText, Real, IntList };

struct Param {
  const char* name;
  Kind kind;
  std::optional<Value> def;  // nullopt: required
};

enum class Timing { Sync, Long, SplitDone };

struct Args {
  std::vector<std::pair<std::string, Value>> values;
  std::string userdir;
  const Value& operator[](const std::string& n) const {
    for (const auto& kv : values)
      if (kv.first == n) return kv.second;
    throw std::logic_error("no parameter " + n);
  }
  std::string path(const std::string& n) const { return userdir + "/" + (*this)[n].get<std::string>(); }
  bool flag(const std::string& n) const { return (*this)[n].get<bool>(); }
  long long num(const std::string& n) const { return (*this)[n].get<long long>(); }
  // The value word: decimal integers, a real as Python writes it.
  std::string text(const std::string& n) const {
    const Value& v = (*this)[n];
    if (v.is_number_float()) return support::pyformat::float_repr(v.get<double>());
    if (v.is_string()) return v.get<std::string>();
    return std::to_string(v.get<long long>());
  }
};

struct Op {
  const char* name;
  std::vector<Param> params;
  Timing timing;
  std::function<std::vector<std::string>(const Args&)> words;
};

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return v.get<long long>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string: return !v.get<std::string>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return false;
  }
}

// A decimal integer in the 64-bit range, written plainly.
std::optional<long long> decimal_integer(const std::string& s) {
  long long n = 0;
  const char* end = s.data() + s.size();
  const auto [rest, ec] = std::from_chars(s.data(), end, n);
  if (s.empty() || ec != std::errc() || rest != end) return std::nullopt;
  return n;
}

Value normalise(const Param& p, const Value& v) {
  std::string what = std::string("argument ") + p.name;
  switch (p.kind) {
    case Kind::Token:
      if (!v.is_string()) throw InvalidArgument(what + " must be a text");
      return v;
    case Kind::File: {
      if (!v.is_string()) throw InvalidArgument(what + " must be a file name");
      // A name with a folder part is refused, never cut down to its last
      // component: that would work on another file than the caller named.
      const std::string name = v.get<std::string>();
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('"') != std::string::npos || name.find('\0') != std::string::npos)
        throw InvalidArgument(what + " is not a plain file name: " + support::text::cut_short(name));
      return name;
    }
    case Kind::Flag:
      return truthy(v);
    case Kind::Int:
      if (!v.is_number_integer()) throw InvalidArgument(what + " must be an integer");
      return v.get<long long>();
    case Kind::IntText:
      if (v.is_number_integer()) return v.get<long long>();
      if (v.is_string())
        if (const auto n = decimal_integer(v.get<std::string>())) return *n;
      throw InvalidArgument(what + " must be an integer");
    case Kind::Real:
      if (!v.is_number()) throw InvalidArgument(what + " must be a number");
      return v;
    case Kind::IntList:
      if (!v.is_array()) throw InvalidArgument(what + " must be a list of integers");
      for (const auto& e : v)
        if (!e.is_number_integer()) throw InvalidArgument(what + " must be a list of integers");
      return v;
  }
  return v;
}

Param tok() { return {"token", Kind::Token, std::nullopt}; }
Param file(const char* n) { return {n, Kind::File, std::nullopt}; }
Param file(const char* n, const char* def) { return {n, Kind::File, Value(def)}; }
Param flag(const char* n) { return {n, Kind::Flag, Value(false)}; }
Param integer(const char* n, long long def) { return {n, Kind::Int, Value(def)}; }

using W = std::vector<std::string>;
void add_if(W& w, bool cond, std::initializer_list<std::string> words) {
  if (cond) w.insert(w.end(), words);
}

std::string keep_list(const Value& list) {
  std::string s;
  for (const auto& e : list) {
    if (!s.empty()) s += ",";
    s += std::to_string(e.get<long long>());
  }
  return s;
}

const std::vector<Op>& table() {
  static const std::vector<Op> ops = {
      {"capacity", {tok(), file("filename"), flag("json")}, Timing::Sync,
       [](const Args& a) {
         W w{"capacity", "-inputfile", a.path("filename")};
         add_if(w, a.flag("json"), {"-json"});
         return w;
       }},
      {"printModel", {tok(), file("filename")}, Timing::Sync,
       [](const Args& a) { return W{"printmodel_pt", a.path("filename")}; }},
      {"modelmeter", {tok(), file("filename"), flag("json")}, Timing::Sync,
       [](const Args& a) {
         W w{"model_meter_pt", a.path("filename")};
         add_if(w, a.flag("json"), {"-json"});
         return w;
       }},
      {"systemmeter",
       {tok(), file("pythonpredictor"), file("ptmodel"), file("datafile"), flag("json"),
        integer("optimize_class", -1)},
       Timing::Sync,
       [](const Args& a) {
         W w{"system_meter", a.path("pythonpredictor"), a.path("ptmodel"), a.path("datafile")};
         add_if(w, a.flag("json"), {"-json"});
         add_if(w, a.num("optimize_class") != -1, {"-O", a.text("optimize_class")});
         return w;
       }},
      {"estimateBuildTime",
       {tok(), file("trainfile"), file("valfile"), {"rigor", Kind::Int, Value(1)}, flag("json")},
       Timing::Sync,
       [](const Args& a) {
         W w{"predict_build_time", a.path("trainfile"), a.path("valfile"), "-num_seeds", a.text("rigor")};
         add_if(w, a.flag("json"), {"-json"});
         return w;
       }},
      {"estimatePrimingTime", {tok(), file("modelfile"), file("trainfile"), file("valfile"), flag("json")},
       Timing::Sync,
       [](const Args& a) {
         W w{"predict_sgd_time", a.path("modelfile"), a.path("trainfile"), a.path("valfile")};
         add_if(w, a.flag("json"), {"-json"});
         return w;
       }},
      {"splittrainval",
       {tok(), file("filename"), file("trainfile"), file("valfile"), flag("riskoverfit"), flag("cleanfile"),
        integer("forcesplit", -1)},
       Timing::SplitDone,
       [](const Args& a) {
         W w{"split_trainval", a.path("valfile"), "-inputfile", a.path("filename"), "-trainfile",
             a.path("trainfile")};
         add_if(w, a.flag("riskoverfit"), {"-riskoverfit"});
         w.insert(w.end(), {"-forcesplit", a.text("forcesplit")});
         add_if(w, a.flag("cleanfile"), {"--cleanfile"});
         return w;
       }},
      {"buildModel",
       {tok(), file("trainfile"), file("valfile"), file("modelfile"), {"rigor", Kind::IntText, Value(1)},
        flag("balance")},
       Timing::Long,
       [](const Args& a) {
         W w{"autosizing_thermal_NN", a.path("modelfile"), a.path("trainfile"), a.path("valfile"),
             "-num_seeds", a.text("rigor")};
         add_if(w, a.flag("balance"), {"-balance"});
         return w;
       }},
      {"buildMEModel",
       {tok(), file("trainfile"), file("valfile"), file("modelfile"), {"target", Kind::Real, Value(1.0)},
        flag("w_rand"), flag("w_z")},
       Timing::Long,
       [](const Args& a) {
         return W{"buildMEClassifier", a.path("modelfile"), a.path("trainfile"), a.path("valfile"), "-stopat",
                  a.text("target")};
       }},
      {"primeModel",
       {tok(), file("trainfile"), file("valfile"), file("modelfile"), {"target", Kind::Real, std::nullopt},
        integer("favor_class", -1), flag("balance")},
       Timing::Long,
       [](const Args& a) {
         W w{"train_pytorch_sigmoid", a.path("modelfile"), a.path("trainfile"), a.path("valfile"), "-stopat",
             a.text("target")};
         add_if(w, a.flag("balance"), {"-balance_batches"});
         add_if(w, a.num("favor_class") >= 0, {"-O", a.text("favor_class")});
         return w;
       }},
      {"toPythonPredictor", {tok(), file("vlmfile"), flag("turbo")}, Timing::Sync,
       [](const Args& a) {
         W w{"toPythonPredictor", a.path("vlmfile")};
         add_if(w, a.flag("turbo"), {"-turbo"});
         return w;
       }},
      {"getONNXModel", {tok(), file("modelfile"), file("onnxfile")}, Timing::Sync,
       [](const Args& a) { return W{"export", a.path("modelfile"), a.path("onnxfile"), "--verbose"}; }},
      {"estimateRigorTime",
       {tok(), file("trainfile"), file("valfile"), {"rigor", Kind::Int, Value(10)}, flag("json")},
       Timing::Sync,
       [](const Args& a) {
         W w{"predict_rigor_time", a.path("trainfile"), a.path("valfile"), "-num_seeds", a.text("rigor")};
         add_if(w, a.flag("json"), {"-json"});
         return w;
       }},
      {"rigorRun",
       {tok(), file("modelfile", "None"), file("cleanfile", "None"), {"rigor", Kind::IntText, Value(10)},
        integer("optimize_class", -1), flag("balance"), integer("forcesplit", -1)},
       Timing::Long,
       [](const Args& a) {
         W w{"train_rigor", a.path("modelfile"), a.path("cleanfile"), "-num_seeds", a.text("rigor"),
             "-backend_dir", "./", "-forcesplit", a.text("forcesplit")};
         add_if(w, a.num("optimize_class") >= 0, {"-optimize_for_class", a.text("optimize_class")});
         add_if(w, a.flag("balance"), {"-balance"});
         return w;
       }},
      {"biasmeter", {tok(), file("pythonpredictor"), file("ptmodel"), file("datafile"), flag("json")},
       Timing::Sync,
       [](const Args& a) {
         W w{"bias_meter", a.path("pythonpredictor"), a.path("ptmodel"), a.path("datafile")};
         add_if(w, a.flag("json"), {"-json"});
         return w;
       }},
      {"attributeRank",
       {tok(), file("filename"), flag("json"), flag("just_rank"), integer("k", 0), integer("optimize_class", -1),
        {"col_idxs_to_keep", Kind::IntList, Value::array()}},
       Timing::Sync,
       [](const Args& a) {
         W w{"attribute_select", a.path("filename"), a.path("filename")};
         add_if(w, a.flag("json"), {"-json"});
         add_if(w, a.flag("just_rank"), {"-just_rank"});
         add_if(w, a.num("k") != 0, {"-k", a.text("k")});
         add_if(w, a.num("optimize_class") != -1, {"-O", a.text("optimize_class")});
         add_if(w, !a["col_idxs_to_keep"].empty(), {"-keep", keep_list(a["col_idxs_to_keep"])});
         return w;
       }},
      {"buildXGBModel", {tok(), file("trainfile"), file("valfile"), file("modelfile")}, Timing::Long,
       [](const Args& a) {
         return W{"measured_xgboost", a.path("modelfile"), a.path("trainfile"), a.path("valfile")};
       }},
      {"get_model_info", {tok(), file("vlmfile")}, Timing::Sync,
       [](const Args& a) { return W{"get_model_info", a.path("vlmfile")}; }},
  };
  return ops;
}

const Op& find_op(const std::string& name) {
  for (const auto& op : table())
    if (name == op.name) return op;
  throw NoSuchOperation("no such operation: " + support::text::cut_short(name));
}

std::string token_of(const Value& args) {
  if (!args.is_array() || args.empty()) throw InvalidArgument("argument token is missing");
  if (!args[0].is_string()) throw InvalidArgument("argument token must be a text");
  return args[0].get<std::string>();
}

Args bind_args(const Op& op, const Value& args, const std::string& userdir) {
  if (args.size() > op.params.size())
    throw InvalidArgument(std::string(op.name) + " takes at most " + std::to_string(op.params.size()) +
                          " arguments (" + std::to_string(args.size()) + " given)");
  Args a;
  a.userdir = userdir;
  for (std::size_t i = 0; i < op.params.size(); ++i) {
    const Param& p = op.params[i];
    if (i < args.size()) {
      a.values.emplace_back(p.name, normalise(p, args[i]));
    } else if (p.def) {
      a.values.emplace_back(p.name, normalise(p, *p.def));
    } else {
      throw InvalidArgument(std::string(op.name) + " is missing its argument " + p.name);
    }
  }
  return a;
}

// The one token check: the store's record, or nothing when it refuses.
std::optional<UserRecord> accepted_user(const std::string& token) {
  std::shared_ptr<UserStore> store;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    store = database;
  }
  if (!store) throw std::runtime_error("the backend has no user store: call init first");
  UserRecord info = store->authenticate_token(token);
  if (!info.valid) return std::nullopt;
  return info;
}

UserRecord authenticate(const std::string& token) {
  std::optional<UserRecord> info = accepted_user(token);
  if (!info) throw UnAuthorizedUserException();
  return std::move(*info);
}

// The per-user log: created private, never through a planted link.
int open_log(const std::string& userid) {
  std::string dir;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    if (!LOGDIR) throw std::runtime_error("the backend has no log folder: call init first");
    dir = *LOGDIR;
  }
  std::string path = dir + "/" + userid + ".log";
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A tool names its files by their paths in the user's folder; the caller
// knows them by their names alone, and the folder's place is the backend's
// own affair. A name is shown cut short like any other outside text: the
// caller's own names whole, and a name a tool made from one (a model state
// beside a network file) up to the next blank, bracket or quote. The whole
// line is cut short too, as it may quote what the files hold.
std::string as_caller_knows(std::string reason, const JobFiles& files) {
  namespace text = support::text;
  if (!files.userdir.empty()) {
    const std::string prefix = files.userdir + "/";
    std::vector<std::string> names = files.names;
    // A name that begins another is replaced after it.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& name : names) replace_all(reason, prefix + name, text::cut_short(name));
    for (auto at = reason.find(prefix); at != std::string::npos; at = reason.find(prefix, at)) {
      const std::size_t from = at + prefix.size();
      const std::size_t end = std::min(reason.find_first_of(" \t\n[]'\"", from), reason.size());
      const std::string name = text::cut_short(std::string_view(reason).substr(from, end - from));
      reason.replace(at, end - at, name);
      at += name.size();
    }
  }
  return text::cut_short(reason, text::SHOWN_RECORD);
}

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Value run_frame(const Op& op, const Value& args) {
  UserRecord info = authenticate(token_of(args));
  Args a = bind_args(op, args, info.userdir);
  std::vector<std::string> words = op.words(a);
  FdGuard log{-1};
  std::shared_ptr<virtualos::Process> job;
  for (;;) {
    try {
      while (!wait_idle(0.1)) support::interrupt::check();
    } catch (...) {
      // The run ends here: the job still running must not keep the console.
      abandon_job();
      throw;
    }
    if (log.fd < 0) log.fd = open_log(info.userid);
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    // A stopping server starts no further job. Read under the lock that
    // starts it: an ending signal sets the flag under it too, so either it
    // finds this job in the slot and stops it, or the job is never started.
    if (SERVERTERMINATE) throw std::runtime_error("the server is shutting down");
    // One job at a time, whoever started one since the wait ended.
    if (isBusy()) continue;
    PROCESS = virtualos::Popen(words, true, true, virtualos::PIPE, log.fd);
    job = PROCESS;
    COLLECTED_BY_CALLER = op.timing != Timing::Long;
    JOBFILES = {info.userid, info.userdir, {}};
    for (const Param& p : op.params)
      if (p.kind == Kind::File) JOBFILES.names.push_back(a[p.name].get<std::string>());
    break;
  }
  if (op.timing == Timing::Long) return true;
  // Not under the lock: a terminate signal must still reach the job.
  std::string out;
  try {
    out = job->communicate().at(0);
  } catch (...) {
    // Given up on (its streams are back): whoever empties the slot next
    // takes it as ended.
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    if (PROCESS == job) COLLECTED_BY_CALLER = false;
    throw;
  }
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  if (PROCESS == job) drop_job(std::nullopt);
  // Stopped by the server's shutdown (it, or the programs it ran, may have
  // ended on their way out): there is no result to give.
  if (SERVERTERMINATE && LASTJOB.status != 0)
    throw std::runtime_error("the server is shutting down: the job was stopped");
  if (op.timing == Timing::SplitDone) return LASTJOB.status == 0;
  return out;
}

}  // namespace

localdb::localdb(std::string workingdir) : userdir_(std::move(workingdir)) {
  auto slash = userdir_.find_last_of('/');
  userid_ = slash == std::string::npos ? userdir_ : userdir_.substr(slash + 1);
}

UserRecord localdb::authenticate_token(const std::string& token) {
  UserRecord r;
  r.valid = true;
  r.token = token;
  r.userid = userid_;
  r.userdir = userdir_;
  r.email = "local@localhost";
  r.key = "";
  return r;
}

std::string about() { return backendversion::ABOUT(); }
double version() { return backendversion::VERSION; }

bool isBusy() {
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  if (!PROCESS) return false;
  if (COLLECTED_BY_CALLER) return true;
  auto polled = PROCESS->poll();
  if (!polled) return true;
  drop_job(polled);
  return false;
}

bool wait_idle(double seconds) {
  // The job's thread signals its end, so a local caller need not sleep out
  // the whole period. Held here, the job outlives a concurrent isBusy that
  // empties the slot.
  std::shared_ptr<virtualos::Process> job;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    if (!isBusy()) return true;
    job = PROCESS;
  }
  // In short steps: a console interrupt cuts the wait short.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (job && !support::interrupt::pending()) {
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    if (left <= 0 || job->wait_for(std::min(left, support::interrupt::kStep))) break;
  }
  return !isBusy();
}

int last_job_status() {
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  return LASTJOB.status;
}

std::string last_job_reason() {
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  return LASTJOB.status == 0 ? std::string() : LASTJOB.reason;
}

void stop_job() {
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  if (PROCESS) PROCESS->stop();
}

void abandon_job() {
  std::shared_ptr<virtualos::Process> job;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    if (!PROCESS) return;
    PROCESS->terminate();
    job = std::move(PROCESS);
  }
  // Its tool ends at its next stop point. A moment's wait for that keeps it
  // from writing on the console or into a folder that the run's end clears.
  job->wait_for(kAbandonWait);
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  PROCESS = std::move(job);
  COLLECTED_BY_CALLER = false;
  drop_job(PROCESS->poll());
}

void terminate() {
  support::capture::console_out("Shutting down RPC server\n");
  {
    // Not held while ending: the call waiting for the job must still be
    // able to collect it and answer.
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    SERVERTERMINATE = true;
    if (!PROCESS) return;
    PROCESS->terminate();
  }
  end_process();
}

void kill() {
  support::capture::console_out("Killing RPC server\n");
  std::shared_ptr<virtualos::Process> killed;
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    SERVERTERMINATE = true;
    if (!PROCESS) return;
    try {
      PROCESS->kill();
    } catch (...) {
    }
    // Out of the slot, but alive until the end: a call may still wait on it.
    killed = std::move(PROCESS);
  }
  end_process();
}

void signalhandler(int signum) {
  support::capture::console_out("RPCServer got signal: " + std::to_string(signum) + "\n");
  if (signum == 15)
    terminate();
  else
    end_on_signal(signum);
}

void set_before_exit(std::function<void()> hook) {
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  BEFOREEXIT = std::move(hook);
}

bool server_terminating() { return SERVERTERMINATE; }

void init(const std::string& workingdir) {
  bool gpu = cuda_available();
  auto slash = workingdir.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : workingdir.substr(0, slash));
  {
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    LOGDIR = parent;
    database = std::make_shared<localdb>(workingdir);
  }
  // A diagnostic, not a result: standard output may be a JSON report.
  if (!gpu) std::cerr << "WARNING: Could not detect a GPU. Neural Network generation will be slow." << std::endl;
}

void configure(std::shared_ptr<UserStore> store, const std::string& logdir) {
  std::lock_guard<std::recursive_mutex> lock(state_mu);
  database = std::move(store);
  LOGDIR = logdir;
}

Value call(const std::string& op, const Value& args) {
  if (!args.is_array()) throw InvalidArgument("arguments must be a list");
  auto no_args = [&](const char* name) {
    if (!args.empty()) throw InvalidArgument(std::string(name) + " takes no arguments");
  };
  if (op == "about") {
    no_args("about");
    return about();
  }
  if (op == "version") {
    no_args("version");
    return version();
  }
  if (op == "isBusy") {
    no_args("isBusy");
    return isBusy();
  }
  if (op == "lastJobStatus") {
    const UserRecord info = authenticate(token_of(args));
    if (args.size() > 1) throw InvalidArgument("lastJobStatus takes only a token");
    std::lock_guard<std::recursive_mutex> lock(state_mu);
    const auto mine = LASTJOBS.find(info.userid);
    if (mine == LASTJOBS.end()) return Value{{"status", 0}, {"reason", ""}};
    const LastJob& last = mine->second;
    return Value{{"status", last.status},
                 {"reason", last.status == 0 ? std::string() : as_caller_knows(last.reason, last.files)}};
  }
  return run_frame(find_op(op), args);
}

std::string admit(const std::string& op, const Value& args) {
  if (op == "lastJobStatus" || std::any_of(table().begin(), table().end(), [&](const Op& o) { return op == o.name; }))
    return authenticate(token_of(args)).userid;
  return std::string();
}

bool token_accepted(const std::string& token) {
  try {
    return accepted_user(token).has_value();
  } catch (const std::runtime_error&) {
    return false;  // no store yet: no token is good
  }
}

bool takes_turn(const std::string& op) {
  return std::any_of(table().begin(), table().end(), [&](const Op& o) { return op == o.name; });
}

const std::vector<std::string>& published_operations() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n{"about", "version"};
    for (const auto& op : table()) {
      n.push_back(op.name);
      if (n.back() == "attributeRank") n.push_back("isBusy");
    }
    n.push_back("lastJobStatus");
    return n;
  }();
  return names;
}

std::vector<std::string> command_words(const std::string& op, const Value& args, const std::string& userdir) {
  const Op& o = find_op(op);
  token_of(args);
  return o.words(bind_args(o, args, userdir));
}

}  // namespace tessaro::velmora::rpcserver
