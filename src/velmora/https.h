// The HTTP client of the cloud session and of the XML-RPC client: one
// request at a time over libcurl, certificates always verified, failures
// sorted into the kinds the session's messages tell apart, and a console
// interrupt acted on within a tenth of a second.
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::velmora::https {

enum class FailureKind {
  HttpOrTimeout,     // an HTTP-level error of the client, or a time-out
  TooManyRedirects,  // kept for the messages; redirects are not followed
  Connection,        // refused, unresolved, TLS failure, anything else
};

struct TransportError : std::runtime_error {
  FailureKind kind;
  TransportError(FailureKind k, const std::string& what) : std::runtime_error(what), kind(k) {}
};

struct Request {
  std::string url;  // http:// or https:// only
  // Sent as given (an empty value is sent empty). A value holding a line
  // break is refused before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // POST with this body and content type when `post` is set.
  bool post = false;
  std::string body, content_type;
  // A multipart POST with one part "file" holding this local file, named
  // by its base name; used when not empty.
  std::string upload_path;
  long connect_timeout_seconds = 30;
  // Fails when no byte moves for this long (0: wait as long as it takes).
  long stall_seconds = 0;
  // Fails when the whole exchange has not ended within this long (0: no
  // limit), however steadily the bytes come.
  long deadline_seconds = 0;
  // A reply body longer than this fails the request (0: no limit).
  std::size_t max_body = 0;
  // Extra trust anchor in place of the system's authorities (tests only).
  std::string cafile;
};

struct Response {
  long status = 0;
  std::string body;
  // The seconds the reply's Retry-After asks to wait before coming again
  // (0 when it asks none).
  long retry_after = 0;
};

// Sends the request and answers the reply whatever its status. Throws
// TransportError when no reply arrives; on a console interrupt the
// exchange is dropped and the interrupt acted on (see velmora/interrupt.h).
Response perform(const Request& request);

// Runs one configured transfer (an easy handle) to its end, waiting in
// short steps and looking at the interrupt flag between them: on an
// interrupt the transfer is dropped and the interrupt acted on (it throws),
// so a stop never ends as a failed transfer. Answers curl's result.
CURLcode transfer(CURL* easy);

// A text percent-encoded as a URL query value or path segment: every
// byte but letters, digits and "-._~" is escaped.
std::string percent_encoded(const std::string& text);

}  // namespace tessaro::velmora::https
