#include "kiv/fetch.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kiv/interrupts.h"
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

struct TempInCwd {
  std::string path;
  TempInCwd() {
    char tmpl[] = ".tessaro-partXXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error(std::string("cannot create a file in the current folder: ") + std::strerror(errno));
    ::close(fd);
    path = tmpl;
  }
  ~TempInCwd() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  void commit(const std::string& target) {
    if (std::rename(path.c_str(), target.c_str()) != 0)
      throw std::runtime_error("cannot write " + target + ": " + std::strerror(errno));
    path.clear();
  }
};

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
  std::string name = last_component(offered_name(headers));
  if (usable_name(name)) return name;
  name = url.substr(url.rfind('/') + 1);
  if (!usable_name(name)) throw std::runtime_error("URL names no file to save: " + url);
  return name;
}

void download(const std::string& url, const std::string& fname) {
  TempInCwd tmp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(tmp.path.c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("cannot write " + fname + ": " + std::strerror(errno));
  CURLcode rc;
  {
    Curl c;
    common(c.h, url, errbuf);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, f.get());
    rc = velmora::https::transfer(c.h);
  }
  bool write_ok = std::fclose(f.release()) == 0;
  if (rc != CURLE_OK) throw std::runtime_error(*errbuf ? errbuf : curl_easy_strerror(rc));
  if (!write_ok) throw std::runtime_error("cannot write " + fname);
  tmp.commit(fname);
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
  TempInCwd tmp;
  FILE* out = std::fopen(tmp.path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + newfilename + ": " + std::strerror(errno));
  std::unique_ptr<FILE, int (*)(FILE*)> out_guard(out, std::fclose);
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
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
      throw std::runtime_error("cannot write " + newfilename);
    if (interrupt_pending()) check_interrupt();
  }
  int zerr = Z_OK;
  gzerror(in, &zerr);
  if (zerr != Z_OK && zerr != Z_STREAM_END) throw std::runtime_error("cannot unpack " + filename + ": truncated or damaged");
  if (std::fclose(out_guard.release()) != 0) throw std::runtime_error("cannot write " + newfilename);
  tmp.commit(newfilename);
}

}  // namespace tessaro::kiv::fetch
