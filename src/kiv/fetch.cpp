#include "kiv/fetch.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kiv/interrupts.h"
#include "support/fs.h"
#include "support/regular_file.h"
#include "velmora/https.h"

namespace tessaro::kiv::fetch {

namespace {

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool usable_name(const std::string& n) { return !n.empty() && n != "." && n != ".."; }

struct Curl {
  CURL* h;
  Curl() : h(nullptr) {
    static bool once = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)once;
    h = curl_easy_init();
    if (!h) throw std::runtime_error("cannot start the HTTP client");
  }
  ~Curl() { curl_easy_cleanup(h); }
};

// Settings every request shares: web schemes only, verified TLS, bounded
// redirects, a stalled transfer ends instead of hanging. Every transfer runs
// through the HTTP client's waiting loop, so Ctrl-C or a request to end the
// process stops it as such, never as a failed request.
void common(CURL* h, const std::string& url, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::string>*>(user);
  headers->emplace_back(data, size * n);
  return size * n;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of a `name=` parameter in a header line (quotes removed).
std::string parameter(const std::string& line, const std::string& name) {
  std::string l = lower(line);
  std::size_t pos = 0;
  while ((pos = l.find(name + "=", pos)) != std::string::npos) {
    if (pos == 0 || l[pos - 1] == ';' || l[pos - 1] == ' ' || l[pos - 1] == '\t') break;
    ++pos;
  }
  if (pos == std::string::npos) return "";
  std::size_t v = pos + name.size() + 1;
  if (v < line.size() && line[v] == '"') {
    auto end = line.find('"', v + 1);
    return line.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
  }
  auto end = line.find_first_of(";\r\n", v);
  std::string s = line.substr(v, end == std::string::npos ? std::string::npos : end - v);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string offered_name(const std::vector<std::string>& headers) {
  std::string disposition, type;
  for (const auto& h : headers) {
    std::string l = lower(h);
    if (l.rfind("content-disposition:", 0) == 0) disposition = parameter(h, "filename");
    if (l.rfind("content-type:", 0) == 0) type = parameter(h, "name");
  }
  return !disposition.empty() ? disposition : type;
}

// The table a download or an unpacking makes is read by the run next, so
// its name must lead to a file: a device or a pipe would hand back other
// bytes, or wait. Written by the rule of every output: a link is followed
// and the file it leads to keeps its permissions.
support::fs::OutputFile table_output(const std::string& name) {
  if (support::fs::output_target(name).kind != support::fs::OutputTarget::Kind::replace)
    throw std::runtime_error("cannot write " + name + ": not a regular file");
  return support::fs::OutputFile(name);
}

// Hands the body of a download to its output; a failed write ends the
// transfer and is kept for the caller.
struct Sink {
  support::fs::OutputFile& out;
  std::exception_ptr failed;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  try {
    sink->out.write(std::string_view(data, size * n));
  } catch (...) {
    sink->failed = std::current_exception();
    return 0;
  }
  return size * n;
}

}  // namespace

std::string local_name(const std::string& url) {
  std::vector<std::string> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  try {
    Curl c;
    common(c.h, url, errbuf);
    curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &headers);
    if (velmora::https::transfer(c.h) != CURLE_OK) throw std::runtime_error(errbuf);
  } catch (const std::exception&) {  // a stop is no std::exception: it passes
    throw std::runtime_error("URL cannot be opened: " + url);
  }
  const std::string name = last_component(offered_name(headers));
  if (usable_name(name)) return name;
  const std::string own = url_name(url);
  if (own.empty()) throw std::runtime_error("URL names no file to save: " + url);
  return own;
}

std::string url_name(const std::string& url) {
  std::string name = url.substr(url.rfind('/') + 1);
  return usable_name(name) ? name : "";
}

void download(const std::string& url, const std::string& fname) {
  support::fs::OutputFile out = table_output(fname);
  Sink sink{out, nullptr};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode rc;
  {
    Curl c;
    common(c.h, url, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
    rc = velmora::https::transfer(c.h);
  }
  if (sink.failed) std::rethrow_exception(sink.failed);
  if (rc != CURLE_OK) throw std::runtime_error(*errbuf ? errbuf : curl_easy_strerror(rc));
  out.commit();
}

std::string unpacked_name(const std::string& filename) {
  auto dot = filename.rfind('.');
  return last_component(filename.substr(0, dot));
}

void gunzip(const std::string& filename, const std::string& newfilename) {
  // Only a regular file: a pipe or a device would be waited on in the open
  // (the driver reads such an input into a file of its own first).
  struct stat st {};
  const int fd = support::fs::open_regular(filename, st);
  gzFile in = gzdopen(fd, "rb");
  if (!in) {
    ::close(fd);
    throw std::runtime_error("cannot open " + filename + ": " + std::strerror(errno));
  }
  std::unique_ptr<gzFile_s, int (*)(gzFile)> guard(in, gzclose);
  support::fs::OutputFile out = table_output(newfilename);
  std::vector<char> buf(1 << 16);
  bool first = true;
  for (;;) {
    int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int err = 0;
      const char* msg = gzerror(in, &err);
      throw std::runtime_error(std::string("cannot unpack ") + filename + ": " + (msg ? msg : "read error"));
    }
    if (first && gzdirect(in)) throw std::runtime_error("Not a gzipped file: " + filename);
    first = false;
    if (n == 0) break;
    out.write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (interrupt_pending()) check_interrupt();
  }
  int zerr = Z_OK;
  gzerror(in, &zerr);
  if (zerr != Z_OK && zerr != Z_STREAM_END) throw std::runtime_error("cannot unpack " + filename + ": truncated or damaged");
  out.commit();
}

}  // namespace tessaro::kiv::fetch
