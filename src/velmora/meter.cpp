/*
 * Turns measuring, building and prediction requests into named calls on a backend, with the
 * arguments as a positional JSON array. Input files go through the session first, and the backend
 * is given only their base names. Session and backend sit in one process-wide state: connect and
 * dontconnect set both, lightconnect only the session, and a backend call made without one throws
 * ConnectionError. Training jobs take a longer path: start, poll until idle, ask for the exit
 * status, then download the model if a target path was given.
 */
#include "velmora/meter.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/exitcodes.h"
#include "core/log.h"
#include "core/logging.h"
#include "support/csv.h"
#include "support/exits.h"
#include "support/pyformat.h"
#include "support/pyjson.h"
#include "support/text.h"
#include "velmora/cloudconnect.h"
#include "support/interrupt.h"
#include "velmora/interrupt.h"
#include "velmora/local.h"
#include "velmora/rpcserver.h"
#include "velmora/virtualos.h"

namespace tessaro::velmora {

namespace meter {

// Starts empty and is returned by reference, so a caller can assign it. connect compares the
// server it reached with this name to choose which "Connected" line to print.
std::string& SERVER() {
  static std::string server;
  return server;
}

// Built on first use, so it can be reached even while other static objects are being set up. The
// session, the backend and the cloud session used by the methods below are all shared through it.
State& state() {
  static State s;
  return s;
}

// A hook left empty falls back to the built-in route: Quantor for sessions and logout,
// XmlRpcBackend for the backend.
CloudHooks& cloud_hooks() {
  static CloudHooks h;
  return h;
}

void set_interrupt_check(std::function<bool()> check) { interrupt::set_check(std::move(check)); }

}  // namespace meter

namespace {

constexpr const char* LOGGER = "velmora.meter";

void debug(const std::string& text) { TESSARO_LOG(LOGGER, core::logging::DEBUG, text); }

std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string base(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reference borrows from the shared pointer in the state, so it must not be kept across
// connect, lightconnect or dontconnect, which replace that pointer.
MeterSession& session() {
  auto& q = meter::state().quantor;
  if (!q) throw ConnectionError("no session: connect or dontconnect first");
  return *q;
}

// Having a session does not imply having a backend: lightconnect does not set this pointer.
RpcBackend& backend() {
  auto& b = meter::state().rpcserver;
  if (!b) throw ConnectionError("no backend: connect or dontconnect first");
  return *b;
}

// A file parameter: unset means the default name already in the user's
// folder; a given path is uploaded when `send` says so. Answers the name
// the backend sees.
std::string input(const OptPath& path, const char* def, bool send = true) {
  // The default name is neither uploaded nor checked here. A path such as "data/a.csv" is uploaded
  // and then known to the backend as "a.csv", so the folder part no longer tells two inputs apart.
  if (!path) return def;
  if (send) session().upload(*path);
  return base(*path);
}

// A string is passed on as it is, because dump() would add quotes and escapes and the callers'
// test for a leading '{' would then fail on JSON sent as text. Other values become their JSON
// text.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Follows Python's idea of truth: null, 0, "" and empty arrays or objects are false. The string
// "0" is true, since only its length counts.
bool truthy(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_number()) return v.get<double>() != 0.0;
  return !v.empty();
}

Value call(const std::string& op, Value args) { return backend().call(op, args); }

enum class OnInterrupt { Throw, EndWait };

// Asks isBusy at once, then after every pause until it says no. Answers
// false when an interrupt ended the wait early; the job is then asked to end
// with what it has, and the next operation waits for that.
bool wait_for_job(OnInterrupt mode) {
  // Gives false when the hook reports nothing handled, and true when only the wait should end. In
  // Throw mode a handled interrupt becomes an exception, and the hook may also throw one of its
  // own to end the run.
  auto interrupted = [&] {
    if (!interrupt::check()) return false;
    if (mode == OnInterrupt::EndWait) return true;
    throw support::Interrupted("CTRL-C");
  };
  bool cut_short = false;
  try {
    // Checking on both sides of the pause matters: an interrupt seen before it skips the pause,
    // and one that arrives during it skips the next busy question.
    while (!cut_short && truthy(call("isBusy", Value::array()))) {
      cut_short = interrupted();
      if (cut_short) break;
      backend().pause(meter::HEARTBEATFREQ);
      cut_short = interrupted();
    }
  } catch (const support::Interrupted&) {
    // A busy question cut short by an interrupt that lets the run go on.
    if (mode != OnInterrupt::EndWait) {
      // In Throw mode the caller is leaving and will not fetch a result, so the job is given up
      // before the exception goes on.
      backend().abandon();
      throw;
    }
    cut_short = true;
  } catch (...) {
    // The run ends here (the interrupt handler's exit): the job is given up.
    backend().abandon();
    throw;
  }
  // The flag is set here only in EndWait mode. The call stands outside the try, so an exception
  // from stop() goes straight to the caller and does not also trigger abandon().
  if (cut_short) backend().stop();
  return !cut_short;
}

// How the backend's last job ended: its status and, when it failed, its
// tool's one-line reason.
std::pair<int, std::string> last_job(const std::string& token) {
  // Accepts two shapes of answer: a bare integer, so 3 gives {3, ""}, or an object, so {"status":
  // 3, "reason": "no rows"} gives {3, "no rows"}. Anything else throws, so that an unreadable
  // status cannot pass for success. A reason that is missing or not a string becomes empty, and a
  // long one is shortened.
  Value st = call("lastJobStatus", Value::array({token}));
  if (st.is_number_integer()) return {static_cast<int>(st.get<long long>()), ""};
  if (!st.is_object() || !st.contains("status") || !st["status"].is_number_integer())
    throw std::runtime_error("the backend's job status is not understood: " + support::text::cut_short(st.dump()));
  std::string reason = st.contains("reason") && st["reason"].is_string()
                           ? support::text::cut_short(st["reason"].get<std::string>(), support::text::SHOWN_RECORD)
                           : "";
  return {static_cast<int>(st["status"].get<long long>()), reason};
}

[[noreturn]] void job_failed(const char* tool, int status, const std::string& reason) {
  // A tool that ended while the run was asked to end (its outputs refused
  // their place) failed for that reason: the run ends as it was asked.
  if (support::interrupt::termination() != 0) interrupt::check();
  // Also reached when the hook above returns, which is what keeps this function from returning.
  // With tool "train_rigor", status 2 and reason "bad row" the text is "train_rigor failed (exit
  // status 2): bad row"; without a reason the colon is dropped too.
  throw JobFailed(std::string(tool) + " failed (exit status " + std::to_string(status) + ")" +
                      (reason.empty() ? "" : ": " + reason),
                  status);
}

// The backend reports every finished job alike; ask how it ended so that a
// failed build is not taken for a model.
void check_job(const std::string& token, const char* tool) {
  auto [status, reason] = last_job(token);
  if (status != 0) job_failed(tool, status, reason);
}

// Shared path of the training jobs. args[0] must be the session token as a string, and modelname
// is the name in the backend's folder from which the model is downloaded. Without a targetfile
// nothing is downloaded.
void long_job(const char* op, const char* tool, Value args, const std::string& modelname,
              const OptPath& targetfile, OnInterrupt mode = OnInterrupt::Throw) {
  // Copied out before args is moved into the call, because the status question after the wait
  // needs it.
  std::string token = args[0].get<std::string>();
  Value answer = call(op, std::move(args));
  if (!truthy(answer)) return;
  // False means the wait was cut short and the job may still be finishing, so its status is not
  // asked and targetfile is not written.
  if (!wait_for_job(mode)) return;
  check_job(token, tool);
  if (targetfile) session().download(modelname, *targetfile);
}

// A file without any line throws, while a blank first line comes back as "". The file is read in
// binary, so the '\r' of a CRLF ending is removed by hand; otherwise it would stay in the last
// field.
std::string read_first_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError("cannot open " + path);
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error("the table " + path + " has no rows");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An empty line counts as zero columns without asking the parser. Otherwise the callback records
// the size of the row and answers false, as only one row is wanted.
std::size_t count_fields(const std::string& line) {
  if (line.empty()) return 0;
  support::csv::Dialect d;
  d.skip_blank_lines = false;
  d.strip_bom = false;
  std::size_t n = 0;
  support::csv::parse(line, [&](const support::csv::Row& r) {
    n = r.size();
    return false;
  }, d);
  return n;
}

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Negative indices count from the end as in Python: with 5 names, -1 becomes 4, while -6 becomes
// -1 and throws, as does 5. The result refers into header, which must outlive it.
const std::string& column(const std::vector<std::string>& header, const Value& idx) {
  long long i = idx.get<long long>();
  if (i < 0) i += static_cast<long long>(header.size());
  if (i < 0 || i >= static_cast<long long>(header.size()))
    throw std::out_of_range("column index " + idx.dump() + " has no name in the header");
  return header[static_cast<std::size_t>(i)];
}

// Repeats attempt until it answers true. False answers and exceptions have separate counters: the
// third false answer raises Refused, and false answers are retried without a pause. With
// retry_auth an AuthenticationError is counted like other errors instead of going to the caller;
// warn only adds a log line.
void sign_in_loop(const MeterSession& session, const std::function<bool()>& attempt, bool retry_auth, bool warn) {
  int concount = 0, pwdcount = 0;
  // A service that cannot be reached (or none configured) ends the sign-in
  // at once, named as the cause: asking again, or counting it as a refused
  // password, would only hide it.
  auto unreachable = [&] {
    const std::string why = session.service_problem();
    if (!why.empty()) throw ConnectionError(why);
  };
  for (;;) {
    try {
      if (attempt()) return;
      unreachable();
      if (++pwdcount > 2) throw Refused("Login failed too many times. Contact Tessaro's support for help.");
      continue;
    } catch (const ConnectionError&) {
      // The ConnectionError that unreachable() raises inside the try also passes through here, so
      // it leaves the loop instead of falling into the general handler and being retried.
      throw;
    } catch (const NoAnswer&) {
      throw;  // asking again cannot help
    } catch (const support::Interrupted&) {
      Meter::interrupted_at_sign_in();
    } catch (const AuthenticationError&) {
      if (!retry_auth) throw;
    } catch (const std::exception& e) {
      if (warn) TESSARO_LOG(LOGGER, core::logging::WARNING, std::string("exception in login ") + e.what());
    }
    // An error other than a refusal: tried again a few times.
    if (concount == 10) {
      unreachable();
      throw ConnectionError("Failed to connect to server. Contact Tessaro's support for help.");
    }
    // False answers use continue and do not get here. Ten errors are each followed by a 100 ms
    // pause and a new try; the eleventh finds concount at 10 and gives up.
    ++concount;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::shared_ptr<MeterSession> new_cloud_session(const std::string& server, int port) {
  auto& make = meter::cloud_hooks().make_session;
  if (make) return make(server, port);
  return std::make_shared<Quantor>(server, port);
}

}  // namespace

// Sends no token. connect also uses this call as its probe that a new backend really answers.
std::string Meter::about() { return text_of(call("about", Value::array())); }

double Meter::version() { return call("version", Value::array()).get<double>(); }

// Without upload the base name is still sent, so the backend must already have the file. A reply
// that does not start with '{' costs one more question about the job's status, and is returned
// unchanged if that status is 0.
std::string Meter::datameter(OptPath filename, bool upload, bool json) {
  std::string name = input(filename, "clean.csv", upload);
  std::string reply = text_of(call("capacity", Value::array({session().getToken(), name, json})));
  // A measurement that failed must not pass for one that had nothing to say.
  if (reply.empty() || reply[0] != '{') check_job(session().getToken(), "capacity");
  return reply;
}

std::pair<std::string, std::string> Meter::attributerank(const std::vector<std::string>& csvheader,
                                                         OptPath filename, bool returnjson, bool just_rank,
                                                         long long topn, long long optimize_class,
                                                         const std::vector<long long>& col_idxs_to_keep) {
  // The column check needs the local table, so a path is required.
  if (!filename) throw std::invalid_argument("attributerank needs the path of the clean table");
  // Compared before the upload, so a table that does not fit csvheader ends the run with exit code
  // 1 and nothing is sent. The indices in the ranking are later looked up in csvheader, which
  // makes sense only if both have the same columns.
  std::size_t actual = count_fields(read_first_line(*filename));
  if (actual != csvheader.size()) {
    std::cout << "The " << actual << " columns present in the data passed to attribute rank does not match the "
              << csvheader.size() << " columns that were expected." << std::endl;
    throw support::RunExit(1);
  }
  session().upload(*filename);
  Value keep = Value::array();
  for (long long i : col_idxs_to_keep) keep.push_back(i);
  // The fixed true asks for JSON whatever returnjson says, because the index lists are needed
  // below. returnjson only decides whether the first returned string is that JSON or readable
  // text.
  std::string rankeroutput = text_of(call(
      "attributeRank",
      Value::array({session().getToken(), base(*filename), true, just_rank, topn, optimize_class, keep})));
  if (rankeroutput.empty() || rankeroutput[0] != '{') check_job(session().getToken(), "attribute_select");
  Value rankdict = support::pyjson::loads(rankeroutput);
  const Value& selected = rankdict.at("to_select_idxs");
  const Value& ignored = rankdict.at("to_ignore_idxs");

  std::vector<std::string> ignorecolumns;
  // In this case the list holds column positions as text, in the other case column names. The
  // positions are those not listed as noncontributing: with 2 selected and 3 ignored columns n is
  // 5, and noncontributing [1, 3] leaves "0", "2" and "4".
  if (just_rank && topn != 0) {
    const Value& noncontributing = rankdict.at("noncontributing_idxs");
    std::size_t n = ignored.size() + selected.size();
    for (std::size_t i = 0; i < n; ++i) {
      bool skip = false;
      for (const auto& x : noncontributing) skip = skip || (x.is_number() && x.get<double>() == double(i));
      if (!skip) ignorecolumns.push_back(std::to_string(i));
    }
  } else {
    for (const auto& i : ignored) ignorecolumns.push_back(strip(column(csvheader, i)));
  }
  std::string importantcolumns;
  // Keeps the order of to_select_idxs, which the texts below present as most to least important.
  for (const auto& i : selected) importantcolumns += column(csvheader, i) + " ";
  std::string rest;
  // The key is optional on this path, so it is tested first; indexing a missing key on a mutable
  // object would insert a null.
  if (topn != 0 && rankdict.contains("noncontributing_idxs"))
    for (const auto& i : rankdict["noncontributing_idxs"]) rest += column(csvheader, i) + " ";
  std::size_t noncontribs = ignored.size();

  std::string humanoutput;
  if (returnjson) {
    humanoutput = rankeroutput;
  } else if (just_rank) {
    if (topn == 0) {
      humanoutput = "Importance ranking of columns (in order of most important to least): " + importantcolumns +
                    "\nNumber of noncontributing columns: " + std::to_string(noncontribs) + "\n";
    } else {
      // Both numbers come from the selection: with topn 5 and 3 selected columns the text says
      // "Top 3" and reports 2 noncontributing columns.
      humanoutput = "Top " + std::to_string(selected.size()) +
                    " important columns (in order of most important to least): " + importantcolumns +
                    "\nNumber of noncontributing columns: " +
                    std::to_string(topn - static_cast<long long>(selected.size())) + "\n";
    }
  } else {
    if (topn == 0)
      humanoutput = "Using only the important columns: " + importantcolumns + "\n";
    else
      humanoutput = "Using the top " + std::to_string(topn) + " most important column(s): " + importantcolumns +
                    rest + "\n";
    double risk = rankdict.at("overfit_risk").get<double>();
    double clamped = 1.0 < risk ? 1.0 : risk;  // min() as Python takes it: NaN stays NaN
    // A percentage with four decimals: a risk of 0.123456 shows as 12.3456%, 0.000004 rounds to
    // 0.0004 and shows as "<0.001%", and 1.7 is capped at 100. From 50 upward the warning is
    // added.
    double orisk = support::pyformat::round(clamped * 100.0, 4);
    std::string riskstr = orisk < 0.001 ? "<0.001" : support::pyformat::float_repr(orisk);
    humanoutput += "Risk of coincidental column correlation: " + riskstr + "%\n";
    if (orisk >= 50) humanoutput += "Warning: Please add more rows to ensure results are not anecdotal.";
  }
  std::string joined;
  for (std::size_t i = 0; i < ignorecolumns.size(); ++i) joined += (i ? "," : "") + ignorecolumns[i];
  return {humanoutput, joined};
}

std::string Meter::modelmeter(OptPath modelname, bool json) {
  std::string m = input(modelname, "model.pt");
  return text_of(call("modelmeter", Value::array({session().getToken(), m, json})));
}

std::string Meter::systemmeter(const std::string& pythonpredictor, OptPath modelname, OptPath cleandata,
                               bool json, long long optimize_class, bool upload) {
  session().upload(pythonpredictor);
  std::string m = input(modelname, "model.pt");
  // Not done through input(), because here the default "clean.csv" is uploaded as well when upload
  // is set, which input() does not do. splitTrainVal and rigorRun treat their table the same way.
  std::string data = cleandata ? *cleandata : "clean.csv";
  if (upload) session().upload(data);
  return text_of(call("systemmeter", Value::array({session().getToken(), base(pythonpredictor), m, base(data), json,
                                                   optimize_class})));
}

std::string Meter::biasmeter(const std::string& pythonpredictor, OptPath modelname, OptPath cleandata,
                             bool json) {
  session().upload(pythonpredictor);
  std::string m = input(modelname, "model.pt");
  // The default is the training table, not "clean.csv" as in systemmeter.
  std::string data = input(cleandata, "train.csv");
  return text_of(call("biasmeter", Value::array({session().getToken(), base(pythonpredictor), m, data, json})));
}

std::string Meter::estimateBuildTime(OptPath trainfile, OptPath valfile, long long rigor, bool json) {
  std::string t = input(trainfile, "train.csv"), v = input(valfile, "val.csv");
  return text_of(call("estimateBuildTime", Value::array({session().getToken(), t, v, rigor, json})));
}

std::string Meter::estimateRigorTime(OptPath trainfile, OptPath valfile, long long rigor, bool json) {
  std::string t = input(trainfile, "train.csv"), v = input(valfile, "val.csv");
  return text_of(call("estimateRigorTime", Value::array({session().getToken(), t, v, rigor, json})));
}

Value Meter::measuredBalance(OptPath trainprobfile, OptPath valprobfile, OptPath trainfile, OptPath valfile) {
  std::string a = input(trainprobfile, "trainprob.csv"), b = input(valprobfile, "valprob.csv");
  std::string c = input(trainfile, "train.csv"), d = input(valfile, "val.csv");
  // Returned as the JSON value itself, so the caller can read its parts without parsing text.
  return call("measuredBalance", Value::array({session().getToken(), a, b, c, d}));
}

std::string Meter::estimatePrimingTime(OptPath modelfile, OptPath trainfile, OptPath valfile, bool json) {
  std::string m = input(modelfile, "model.pt"), t = input(trainfile, "train.csv"), v = input(valfile, "val.csv");
  return text_of(call("estimatePrimingTime", Value::array({session().getToken(), m, t, v, json})));
}

void Meter::splitTrainVal(OptPath filename, const std::string& trainfile, const std::string& valfile,
                          bool download, bool riskoverfit, bool cleanfile, bool upload, long long forcesplit) {
  std::string table = filename ? *filename : "clean.csv";
  if (upload) session().upload(table);
  Value answer = call("splittrainval", Value::array({session().getToken(), base(table), base(trainfile),
                                                     base(valfile), riskoverfit, cleanfile, forcesplit}));
  if (!truthy(answer)) {
    auto [status, reason] = last_job(session().getToken());
    // A falsy answer is a failure even if the last status reads 0, so 0 is replaced by 1 and the
    // error does not carry a success code.
    job_failed("split_trainval", status == 0 ? 1 : status, reason);
  }
  if (download) {
    // The split was requested under base names, so for trainfile "out/train.csv" the backend's
    // "train.csv" is fetched and stored at the full path.
    session().download(base(trainfile), trainfile);
    session().download(base(valfile), valfile);
  }
}

void Meter::buildModel(OptPath modelfile, OptPath trainfile, OptPath valfile, OptPath targetfile, long long rigor,
                       bool balance) {
  std::string t = input(trainfile, "train.csv"), v = input(valfile, "val.csv"), m = input(modelfile, "model.pt");
  long_job("buildModel", "autosizing_thermal_NN", Value::array({session().getToken(), t, v, m, rigor, balance}), m,
           targetfile);
}

void Meter::buildMEModel(OptPath modelfile, OptPath trainfile, OptPath valfile, OptPath targetfile,
                         double target) {
  std::string t = input(trainfile, "train.csv"), v = input(valfile, "val.csv"), m = input(modelfile, "model.pt");
  long_job("buildMEModel", "buildMEClassifier", Value::array({session().getToken(), t, v, m, target}), m,
           targetfile);
}

void Meter::buildXGBModel(OptPath modelfile, OptPath trainfile, OptPath valfile) {
  std::string t = input(trainfile, "train.csv"), v = input(valfile, "val.csv"), m = input(modelfile, "model.pt");
  // There is no target path, so nothing is downloaded and the finished model stays in the
  // backend's folder under m.
  long_job("buildXGBModel", "measured_xgboost", Value::array({session().getToken(), t, v, m}), m, std::nullopt);
}

void Meter::rigorRun(OptPath modelfile, OptPath cleanfile, OptPath targetfile, long long rigor,
                     long long optimize_class, bool balance, bool upload, long long forcesplit) {
  std::string m = input(modelfile, "model.pt");
  std::string table = cleanfile ? *cleanfile : "clean.csv";
  if (upload) session().upload(table);
  // EndWait makes an interrupt that the hook handles end only the wait: this method then returns
  // normally, without a download. The other training jobs throw in that case. Note that rigor
  // travels as a string here but as a number in buildModel.
  long_job("rigorRun", "train_rigor",
           Value::array({session().getToken(), m, base(table), std::to_string(rigor), optimize_class, balance,
                         forcesplit}),
           m, targetfile, OnInterrupt::EndWait);
}

void Meter::primeModel(OptPath modelfile, OptPath trainfile, OptPath valfile, OptPath targetfile, double target,
                       long long favor_class, bool balance) {
  std::string m = input(modelfile, "model.pt"), t = input(trainfile, "train.csv"), v = input(valfile, "val.csv");
  long_job("primeModel", "train_pytorch_sigmoid",
           Value::array({session().getToken(), t, v, m, target, favor_class, balance}), m, targetfile);
}

void Meter::printModel(OptPath modelfile) {
  std::string m = input(modelfile, "model.pt");
  std::cout << text_of(call("printModel", Value::array({session().getToken(), m}))) << std::endl;
}

void Meter::getONNXModel(const std::string& onnxfile, OptPath modelfile, bool visualize) {
  std::string m = input(modelfile, "model.pt");
  std::string shown = text_of(call("getONNXModel", Value::array({session().getToken(), m, base(onnxfile)})));
  // For "out/m.onnx" the backend was given "m.onnx", so it is fetched by that name and stored at
  // the full path. This happens with or without visualize, which only controls the printing.
  session().download(base(onnxfile), onnxfile);
  if (visualize) std::cout << shown << std::endl;
}

void Meter::toPythonPredictor(OptPath vlmfile, bool turbo) {
  std::string v = input(vlmfile, "model.vlm");
  call("toPythonPredictor", Value::array({session().getToken(), v, turbo}));
}

// An empty result means success, so a failure without a reason must still give text: status 3
// alone becomes "exit status 3".
std::string Meter::lastJobFailure() {
  auto [status, reason] = last_job(session().getToken());
  if (status == 0) return "";
  return reason.empty() ? "exit status " + std::to_string(status) : reason;
}

std::string Meter::get_model_info() {
  return text_of(call("get_model_info", Value::array({session().getToken(), "model.vlm"})));
}

cleaning::StrictCleanResult Meter::clean(const std::string& filename, const std::string& outfile, int rounding,
                                         bool headerless, const Value& mapping) {
  // A fresh state for each call, so nothing carries over from one table to the next. Neither
  // session nor backend is used, so this works before any connect.
  cleaning::StrictState state;
  return cleaning::strict_clean(filename, outfile, state, rounding, headerless, mapping);
}

bool Meter::exists(const std::string& localfile) { return session().exists(localfile); }
void Meter::upload(const std::string& filename) { session().upload(filename); }
void Meter::download(const std::string& remotefilename, const std::string& localfilename) {
  session().download(remotefilename, localfilename);
}
void Meter::prepareTemplates() { session().prepareTemplates(); }
void Meter::finishTemplates() { session().finishTemplates(); }

// server and port are only logged. session() is called inside the try, so having no session gives
// false instead of an exception. False does not prove a failure, though: LocalMeter gives it after
// clearing its folder too.
bool Meter::wipe(const std::string& server, int port) {
  debug("wipe " + server + " " + std::to_string(port));
  try {
    return session().wipe();
  } catch (const support::RunStop&) {
    throw;  // the run ends: no failure to report as "not done"
  } catch (...) {
    return false;
  }
}

bool Meter::terminate(const std::string& server, int port) {
  debug("terminate " + server + " " + std::to_string(port));
  auto& st = meter::state();
  // An existing session is used whatever server and port say. Creation stands outside the try, so
  // a failure there reaches the caller, while a failed terminate() gives false.
  if (!st.quantor) st.quantor = new_cloud_session(server, port);
  try {
    return session().terminate();
  } catch (const support::RunStop&) {
    throw;  // the run ends: no failure to report as "not done"
  } catch (...) {
    return false;
  }
}

void Meter::chpasswd(const std::string& server, int port) {
  debug("chpasswd " + server + " " + std::to_string(port));
  auto& st = meter::state();
  if (!st.quantor) st.quantor = new_cloud_session(server, port);
  // Unlike in terminate, errors go to the caller; a local session, for example, throws
  // ConnectionError here.
  st.quantor->change_passwd();
}

void Meter::logout() {
  debug("logout()");
  if (meter::cloud_hooks().logout)
    meter::cloud_hooks().logout();
  else
    Quantor::logout();
}

void Meter::dontconnect(const std::string& server, int port, bool quiet) {
  debug("dontconnect( " + server + ", " + std::to_string(port) + ", " + py_bool(quiet) + " )");
  virtualos::install_capture();
  auto& st = meter::state();
  std::string token;
  if (!server.empty()) {
    // This session is not signed in here. It supplies the token for the local session and stays in
    // the state for server_ping.
    st.server_quantor = new_cloud_session(server, port);
    token = st.server_quantor->getToken();
  }
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the working folder would be made
  // directly under "/".
  std::string tempdir = tmp && *tmp ? tmp : "/tmp";
  auto local = std::make_shared<LocalMeter>(tempdir, token);
  st.quantor = local;
  // Must be stored before about() below, which goes through the backend in the state.
  st.rpcserver = std::make_shared<LocalBackend>();
  if (!quiet) {
    std::cout << about() << std::endl;
    std::cout << "Running locally." << std::endl;
  }
  rpcserver::init(local->workingdir());
  std::cout << std::endl;
}

void Meter::lightconnect(const std::string& server, int port, const std::optional<std::string>& user_email,
                         const std::optional<std::string>& user_pswd) {
  debug("lightconnect( " + server + ", " + std::to_string(port) + ", " + (user_email ? *user_email : "None"));
  auto& st = meter::state();
  st.quantor = st.server_quantor = new_cloud_session(server, port);
  auto q = st.quantor;
  // The two flags mean that an AuthenticationError goes to the caller at once, while other retried
  // errors are logged as warnings. connect passes the opposite values.
  sign_in_loop(*q, [&] { return q->login(user_email, user_pswd, true); }, false, true);
}

void Meter::connect(const std::string& server, int port, bool quiet) {
  debug("connect( " + server + ", " + std::to_string(port) + ", " + py_bool(quiet));
  auto& st = meter::state();
  st.quantor = st.server_quantor = new_cloud_session(server, port);
  // This copy keeps the session alive for the lambda and the calls below even if the state's
  // pointer is replaced meanwhile.
  auto q = st.quantor;
  sign_in_loop(*q, [&] { return q->login(); }, true, false);
  // Ctrl-C while the backend starts or is awaited ends the run as it does
  // at the sign-in, instead of counting as one more failed attempt.
  try {
    int rpcport = q->getRPCport();
    std::string actual = q->getActualServer();
    std::string url = "https://" + actual + ":" + std::to_string(rpcport);
    auto make = meter::cloud_hooks().make_backend;
    for (int concount = 0;;) {
      try {
        // A new backend is built for every try, and it counts as usable only once about() has
        // answered.
        st.rpcserver = make ? make(url) : std::make_shared<XmlRpcBackend>(url, cloudconnect::trust_file(actual));
        std::string banner = about();
        if (!quiet) std::cout << banner << std::endl;
        break;
      } catch (const std::exception&) {
        ++concount;
        // sleep answers false when an interrupt waits, and act() then leaves the loop by throwing.
        // This comes before the limit test, so an interrupt wins over the last failure. The 31st
        // failure is rethrown, after about three seconds of pauses.
        if (!interrupt::sleep(0.1)) interrupt::act();
        if (concount > 30) throw;
      }
    }
    if (!quiet) {
      if (actual != meter::SERVER())
        std::cout << "Connected to: https://" << actual << ":" << port << std::endl;
      else
        std::cout << "Connected to Tessaro cloud." << std::endl;
      std::cout << std::endl;
    }
  } catch (const support::Interrupted&) {
    interrupted_at_sign_in();
  }
}

// Must not return: sign_in_loop calls it from a catch block and would otherwise count the
// interrupt as one more failed try.
void Meter::interrupted_at_sign_in() {
  std::cout << core::exitcodes::kInterruptSignInMessage << std::endl;
  core::log::set_exit_code(core::exitcodes::kInterrupt);
  throw support::RunExit(core::exitcodes::kInterrupt);
}

void Meter::server_ping(const std::string& server, int port) {
  auto& st = meter::state();
  // Uses server_quantor and not quantor, so a local run that was given a server can still ping it.
  // Without a server name or a cloud session this does nothing.
  if (server.empty() || !st.server_quantor) return;
  st.server_quantor->server_ping(Value::object(), server, port);
}

}  // namespace tessaro::velmora
