// The user's backend on the service (start with queueing, termination,
// wiping) and the file transfers with CRC-32 checks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "core/log.h"
#include "support/exits.h"
#include "support/fs.h"
#include "velmora/cloud_internal.h"
#include "velmora/cloudconnect.h"
#include "velmora/interrupt.h"
#include "velmora/local.h"

namespace tessaro::velmora {

namespace log = core::log;
using cloud::debug;
using cloud::Value;

namespace {

// Every reply but a download's body is a short JSON record at most.
https::Response user_request(const std::string& url, const std::string& token, const std::string& cafile,
                             const std::string& upload_path = "", bool file_body = false) {
  https::Request r;
  r.url = url;
  r.headers = {{"token", token}};
  // User requests set a connect limit and a stall limit but no limit on the whole exchange, unlike
  // limit_as_sign_in, so a long transfer can go on for as long as bytes keep coming.
  r.connect_timeout_seconds = cloud::USER_CONNECT_TIMEOUT;
  r.stall_seconds = cloud::USER_STALL;
  r.cafile = cafile;
  r.upload_path = upload_path;
  // A record reply is capped at 4 << 20 = 4194304 bytes. With file_body the cap stays at the
  // Request's own default, since a downloaded file may well be larger than a record.
  if (!file_body) r.max_body = cloud::MAX_RECORD_BYTES;
  return https::perform(r);
}

std::string status_line(const char* op, long code) {
  return std::string("Quantor.") + op + "(): <" + std::to_string(code) + ">";
}

// stat() follows links, so a link to a regular file counts as a file; a folder, a device or a
// missing path does not.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The part after the last slash: "data/a.csv" gives "a.csv", and a path without a slash comes back
// whole.
std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The local folders are dropped and dirname takes their place: "/tmp/a.csv" with "set1" becomes
// "set1/a.csv". exists() and upload() both build the name here, so they ask about the same remote
// file.
std::string remote_name(const std::string& fname, const std::string& dirname) {
  return dirname.empty() ? base_name(fname) : dirname + "/" + base_name(fname);
}

}  // namespace

// Returns false without a request when nobody is signed in, and false for a final status other
// than 200. Exceptions from the request or from reading the port are logged and leave as
// ConnectionError.
bool Quantor::startrpc() {
  if (!loggedin_) return false;
  const std::string url = user_url("/startrpc");
  try {
    https::Response res = user_request(url, token_, cafile_);
    debug(status_line("startrpc", res.status));
    if (res.status == 529) {
      std::cout << "Too many users using cloud service. Putting request into queue..." << std::flush;
      double pause = 1;
      // Asks again after 1, 2, 4 seconds and so on, doubling up to 64, for as long as the service
      // answers 529. Any other status ends the loop, and the check below then decides whether it
      // was a success.
      while (res.status == 529) {
        // A false result means that the pause was cut short by an interrupt, which is acted on
        // before another request goes out.
        if (!interrupt::sleep(pause)) interrupt::act();
        res = user_request(url, token_, cafile_);
        if (res.status == 200) {
          std::cout << "my turn!" << std::endl;
        } else {
          std::cout << "." << std::flush;
          pause = std::min(2 * pause, 64.0);
        }
      }
    }
    if (res.status != 200) return false;
    // at() throws when the reply has no "rpcport", and port_number() throws for anything outside 1
    // to 65535. Both end in the catch below, and rpcport_ keeps its former value because the
    // assignment comes last.
    rpcport_ = cloud::port_number(cloud::json_value(res.body).at("rpcport"), "the backend's rpcport");
    return true;
  } catch (const std::exception& e) {
    log::warning(std::string("startrpc exception ") + e.what(), log::Failure(e));
    throw ConnectionError("startrpc could not access server " + url_);
  }
}

// -1 stands for a port not yet known, so the backend is started on the first call that needs it
// and later calls reuse the stored port.
int Quantor::getRPCport() {
  if (rpcport_ == -1 && !startrpc()) return -1;
  return rpcport_;
}

bool Quantor::terminate() {
  try {
    https::Response res = user_request(user_url("/terminate"), token_, cafile_);
    debug(status_line("terminate", res.status));
    // 400 ends the session on this side as well, but the note then claims no confirmed success.
    // With other codes loggedin_ stays as it was and the caller gets false.
    if (res.status == 200 || res.status == 400) {
      loggedin_ = false;
      log::note(res.status == 200 ? "Terminate command was sent and success was reported back"
                                  : "Terminate command was sent.");
      return true;
    }
    log::warning("Terminate command failed.");
    return false;
  } catch (const std::exception& e) {
    log::warning(std::string("could not access server ") + e.what(), log::Failure(e));
    throw ConnectionError("Quantor terminate(): Could not access server " + url_);
  }
}

// There is no false result: a status other than 200 throws. Exceptions from the request itself
// pass through unchanged, without the rewording that startrpc() and terminate() do.
bool Quantor::wipe() {
  https::Response res = user_request(user_url("/wipe"), token_, cafile_);
  debug(status_line("wipe", res.status));
  if (res.status != 200) throw ConnectionError("Quantor.wipe(): failed. Error code=" + std::to_string(res.status));
  return true;
}

std::string Quantor::remote_crc32(const std::string& remotefname) {
  https::Response res = user_request(user_url("/crc32?file=" + https::percent_encoded(remotefname)), token_, cafile_);
  debug(status_line("crc32", res.status));
  if (res.status == 404) return "00000000";
  if (res.status != 200)
    throw ConnectionError("Quantor.crc32(): connection failed with code: " + std::to_string(res.status));
  const Value reply = cloud::json_value(res.body);
  const Value& crc = reply.at("crc32");
  // A string is taken as it is, because dump() would put quotes around it and the comparison with
  // the local checksum would then fail.
  return crc.is_string() ? crc.get<std::string>() : crc.dump();
}

// Compares content, not just names: a remote file of the same name with another checksum counts as
// not there.
bool Quantor::exists(const std::string& fname, const std::string& dirname) {
  if (!is_file(fname)) {
    debug("Quantor.exists(): local file " + fname + " not found");
    return false;
  }
  return file_crc32(fname) == remote_crc32(remote_name(fname, dirname));
}

// True means that the file was sent, false that the server already holds the same content under
// that name. Every failure is an exception, so false must not be read as an error.
bool Quantor::upload(const std::string& fname, const std::string& dirname) {
  if (!is_file(fname)) throw FileNotFoundError("Quantor.upload(): file " + fname + " not found");
  std::string local = file_crc32(fname);
  if (::access(fname.c_str(), R_OK) != 0) throw FileNotFoundError("Quantor.upload(): cannot read " + fname);
  if (local == remote_crc32(remote_name(fname, dirname))) {
    cloud::log_at(core::logging::WARNING, "Quantor.upload(): " + base_name(fname) + " already on server");
    return false;
  }
  std::string url = user_url("/upload");
  // The query carries the folder alone, percent-encoded so that characters such as "&" cannot
  // split it. The local path goes to the transport as upload_path.
  if (!dirname.empty()) url += "?dirname=" + https::percent_encoded(dirname);
  https::Response res = user_request(url, token_, cafile_, fname);
  debug(status_line("upload", res.status));
  if (res.status != 200)
    throw ConnectionError("Quantor.upload(): failed with HTTP error code " + std::to_string(res.status));
  return true;
}

void Quantor::download(const std::string& remotefname, const std::string& localfname) {
  https::Response res = user_request(user_url("/download?file=" + https::percent_encoded(remotefname)), token_,
                                     cafile_, "", true);
  debug(status_line("download", res.status));
  // The status is checked before anything is written, so the body of an error reply does not end
  // up in the local file.
  if (res.status != 200) {
    log::warning("download " + remotefname + " failed with code " + std::to_string(res.status));
    throw ConnectionError("Quantor.download(): failed with HTTP error code " + std::to_string(res.status));
  }
  // Without a local name the file takes the last part of the remote one: "set1/a.csv" is written
  // as "a.csv".
  support::fs::write_output(localfname.empty() ? base_name(remotefname) : localfname, res.body);
}

}  // namespace tessaro::velmora
