/*
 * Runs one HTTP exchange per call. perform() builds an easy handle, has configure() translate the
 * Request into curl options, and hands it to transfer(), which drives it while collect() appends
 * reply bytes through a Sink straight into the Response. Curl keeps pointers to the header list,
 * the body, the Sink and the error buffer, so all of them have to outlive the transfer. Curl's
 * result then becomes either a Response, whatever its HTTP status, or a TransportError.
 */
#include "velmora/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "velmora/interrupt.h"

namespace tessaro::velmora::https {

namespace {

// The wait between two looks at the interrupt flag while a request runs.
constexpr int POLL_MILLISECONDS = 100;

// The static local makes curl's process-wide setup run on the first call only, even when threads
// race to it.
void global_init() {
  static bool once = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)once;
}

struct Sink {
  std::string& body;
  std::size_t max_body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 2 fits and a chunk of 3 is refused whole.
  if (sink->max_body && size * n > sink->max_body - sink->body.size()) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body.append(data, size * n);
  return size * n;
}

FailureKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP_RETURNED_ERROR: return FailureKind::HttpOrTimeout;
    case CURLE_TOO_MANY_REDIRECTS: return FailureKind::TooManyRedirects;
    default: return FailureKind::Connection;
  }
}

// Owns the curl objects of one request, so a throw halfway through configure() still frees
// whatever was made. The easy handle goes first because it refers to the other two.
struct Handles {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }
};

void add_header(Handles& h, const std::string& name, const std::string& value) {
  if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a request header may not hold a line break: " + name);
  // "Name;" is curl's way of sending a header with an empty value.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  curl_slist* grown = curl_slist_append(h.headers, line.c_str());
  // A failed append leaves the old list intact and still owned by h, hence the separate variable.
  if (!grown) throw std::bad_alloc();
  h.headers = grown;
}

void configure(Handles& h, const Request& r, Sink& sink, char* errbuf) {
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Headers carry the session token and password digests: a redirect to
  // another host must not take them along, so none is followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.cafile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, r.cafile.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, r.connect_timeout_seconds);
  if (r.stall_seconds > 0) {
    // Less than 1 byte per second for stall_seconds counts as a stall and ends as a time-out.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, r.stall_seconds);
  }
  if (r.deadline_seconds > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, r.deadline_seconds);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  for (const auto& [name, value] : r.headers) add_header(h, name, value);
  // An upload path wins over post; body and content_type are then ignored.
  if (!r.upload_path.empty()) {
    h.mime = curl_mime_init(e);
    curl_mimepart* part = curl_mime_addpart(h.mime);
    curl_mime_name(part, "file");
    if (curl_mime_filedata(part, r.upload_path.c_str()) != CURLE_OK)
      throw TransportError(FailureKind::Connection, "cannot read " + r.upload_path);
    curl_easy_setopt(e, CURLOPT_MIMEPOST, h.mime);
  } else if (r.post) {
    if (!r.content_type.empty()) add_header(h, "Content-Type", r.content_type);
    // The explicit size lets a body with zero bytes go out whole; curl reads r.body in place
    // without copying it.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  // No "Expect: 100-continue" pause before a body.
  curl_slist* grown = curl_slist_append(h.headers, "Expect:");
  // Appended directly, since add_header() would turn the empty value into "Expect;", which sends
  // the header instead of suppressing it.
  if (!grown) throw std::bad_alloc();
  h.headers = grown;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
}

}  // namespace

CURLcode transfer(CURL* easy) {
  struct Multi {
    CURLM* multi;
    CURL* easy;
    bool added = false;
    ~Multi() {
      if (added) curl_multi_remove_handle(multi, easy);
      if (multi) curl_multi_cleanup(multi);
    }
  } m{curl_multi_init(), easy};
  if (!m.multi || curl_multi_add_handle(m.multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  m.added = true;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m.multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int left = 0;
    // Completion is looked at before the interrupt flag, so a transfer that has already ended
    // still reports its result.
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left))
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    if (running == 0) return CURLE_OK;
    if (interrupt::pending()) {
      // Detached before act() throws; clearing added keeps the destructor from removing the handle
      // twice. The easy handle itself stays the caller's.
      curl_multi_remove_handle(m.multi, easy);
      m.added = false;
      interrupt::act();
    }
    curl_multi_poll(m.multi, nullptr, 0, POLL_MILLISECONDS, nullptr);
  }
}

Response perform(const Request& r) {
  global_init();
  Handles h;
  h.easy = curl_easy_init();
  if (!h.easy) throw TransportError(FailureKind::Connection, "cannot start the HTTP client");
  Response res;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{res.body, r.max_body};
  configure(h, r, sink, errbuf);
  const CURLcode rc = transfer(h.easy);
  // Tested before rc, which would only show the write error that collect() provoked.
  if (sink.too_large)
    throw TransportError(FailureKind::Connection,
                         "the reply from " + r.url + " is larger than " + std::to_string(r.max_body) + " bytes");
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means curl left no detail and its generic text is
    // used.
    std::string why = *errbuf ? errbuf : curl_easy_strerror(rc);
    throw TransportError(kind_of(rc), why);
  }
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &res.status);
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(h.easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0)
    res.retry_after = static_cast<long>(std::min<curl_off_t>(retry_after, LONG_MAX));
  return res;
}

// For example, "a b@c" becomes "a%20b%40c".
std::string percent_encoded(const std::string& text) {
  global_init();
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace tessaro::velmora::https
