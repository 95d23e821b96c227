#include "velmora/xmlrpc.h"

#include <xmlrpc-c/base.hpp>
#include <xmlrpc-c/girerr.hpp>
#include <xmlrpc-c/xml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <cmath>

#include "support/json_bounded.h"
#include "support/text.h"
#include "velmora/backend.h"
#include "velmora/errors.h"
#include "velmora/https.h"
#include "velmora/interrupt.h"
#include "velmora/rpcserver.h"

namespace tessaro::velmora {

namespace {

namespace text = support::text;

xmlrpc_c::value to_xmlrpc(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return xmlrpc_c::value_boolean(v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
      long long n = v.get<long long>();
      if (n >= INT32_MIN && n <= INT32_MAX) return xmlrpc_c::value_int(static_cast<int>(n));
      return xmlrpc_c::value_i8(n);
    }
    case Value::value_t::number_float: return xmlrpc_c::value_double(v.get<double>());
    case Value::value_t::string: return xmlrpc_c::value_string(v.get<std::string>());
    case Value::value_t::array: {
      std::vector<xmlrpc_c::value> items;
      for (const auto& e : v) items.push_back(to_xmlrpc(e));
      return xmlrpc_c::value_array(items);
    }
    case Value::value_t::object: {
      std::map<std::string, xmlrpc_c::value> m;
      for (const auto& [k, e] : v.items()) m.emplace(k, to_xmlrpc(e));
      return xmlrpc_c::value_struct(m);
    }
    default: throw std::invalid_argument("no XML-RPC form for a value of kind " + std::string(v.type_name()));
  }
}

Value from_xmlrpc(const xmlrpc_c::value& v) {
  switch (v.type()) {
    case xmlrpc_c::value::TYPE_INT: return static_cast<long long>(xmlrpc_c::value_int(v).cvalue());
    case xmlrpc_c::value::TYPE_I8: return static_cast<long long>(xmlrpc_c::value_i8(v).cvalue());
    case xmlrpc_c::value::TYPE_BOOLEAN: return xmlrpc_c::value_boolean(v).cvalue();
    case xmlrpc_c::value::TYPE_DOUBLE: return xmlrpc_c::value_double(v).cvalue();
    case xmlrpc_c::value::TYPE_STRING: return xmlrpc_c::value_string(v).cvalue();
    case xmlrpc_c::value::TYPE_NIL: return nullptr;
    case xmlrpc_c::value::TYPE_ARRAY: {
      Value a = Value::array();
      for (const auto& e : xmlrpc_c::value_array(v).cvalue()) a.push_back(from_xmlrpc(e));
      return a;
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
      Value o = Value::object();
      for (const auto& [k, e] : xmlrpc_c::value_struct(v).cvalue()) o[k] = from_xmlrpc(e);
      return o;
    }
    default: throw std::invalid_argument("unsupported XML-RPC value");
  }
}

// What the scan before the parse finds in a body: why it is refused, said of
// the text ("nests deeper than ..."; empty when it is not), and how many
// elements it holds.
struct Scan {
  std::string refusal;
  std::size_t elements = 0;
};

bool starts(std::string_view s, std::string_view with) { return s.compare(0, with.size(), with) == 0; }

// XML-RPC has no use for a document type, and the parser would expand the
// entities one defines without limit. Both markers are looked for in any
// letter case.
bool declares_document_type(std::string_view declaration) {
  for (const std::string_view word : {"DOCTYPE", "ENTITY"}) {
    std::size_t i = 0;
    while (i < word.size() && 2 + i < declaration.size() &&
           std::toupper(static_cast<unsigned char>(declaration[2 + i])) == word[i])
      ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// The XML-RPC library crashes on its own error path when the text of a
// 64-bit integer (<i8> or <ex:i8>) does not read as one, so each is checked
// first. It refuses an empty text and one that starts with a blank itself;
// anything else must be an optional sign and digits within the range,
// written plainly (no references, comments or sections inside). `content`
// is what follows the start tag.
bool malformed_i8(std::string_view content) {
  const std::size_t end = content.find('<');
  if (end == std::string_view::npos || content.compare(end, 2, "</") != 0) return true;
  std::string_view text = content.substr(0, end);
  if (text.empty() || std::strchr(" \t\r\n", text.front())) return false;
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return true;
  unsigned long long magnitude = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The range reaches one further below zero than above it.
  const unsigned long long largest = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  return ec != std::errc() || rest != text.data() + text.size() || magnitude > largest;
}

// One pass over the markup before the XML library sees it. The library
// builds the whole element tree before it looks at it, at some hundreds of
// bytes an element: half a megabyte of nested openings costs it tens of
// megabytes, and a call needs a few levels per nested value, so deep
// nesting is refused here. What can hide a '<' (processing instructions,
// comments, character data sections, quoted attribute values) is stepped
// over, so markup inside it counts for nothing; what the scan cannot follow
// it leaves to the parser, which refuses that anyway. A NUL byte (as in
// UTF-16, which would hide the markers) is refused too: no XML text holds one.
Scan scan(std::string_view body) {
  Scan found;
  const std::string no_document_type = "holds a document type or entity declaration";
  if (body.find('\0') != std::string_view::npos) {
    found.refusal = no_document_type;
    return found;
  }
  std::size_t depth = 0;
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at)) {
    const std::string_view rest = body.substr(at);
    std::string_view end = ">";
    if (starts(rest, "<?")) {
      end = "?>";
    } else if (starts(rest, "<!--")) {
      end = "-->";
    } else if (starts(rest, "<![CDATA[")) {
      end = "]]>";
    } else if (starts(rest, "<!")) {
      if (declares_document_type(rest)) {
        found.refusal = no_document_type;
        return found;
      }
    } else if (starts(rest, "</")) {
      if (depth > 0) --depth;
    } else {
      // A start tag: its end is the first '>' outside a quoted value.
      std::size_t i = 1;
      for (char quote = 0; i < rest.size() && (quote || rest[i] != '>'); ++i) {
        if (quote ? rest[i] == quote : rest[i] == '"' || rest[i] == '\'') quote = quote ? 0 : rest[i];
      }
      if (i == rest.size()) return found;
      ++found.elements;
      if (rest[i - 1] != '/') {
        if (++depth > support::json_bounded::MAX_DEPTH) {
          found.refusal = "nests deeper than " + std::to_string(support::json_bounded::MAX_DEPTH) + " elements";
          return found;
        }
        const std::string_view name = rest.substr(1, rest.find_first_of(" \t\r\n/>", 1) - 1);
        if ((name == "i8" || name == "ex:i8") && malformed_i8(rest.substr(i + 1))) {
          found.refusal = "holds a malformed 64-bit integer";
          return found;
        }
      }
      at += i + 1;
      continue;
    }
    const std::size_t close = body.find(end, at + 1);
    if (close == std::string_view::npos) return found;
    at = close + end.size();
  }
  return found;
}

// XML allows a UTF-8 text to begin with a byte-order mark; the library does not.
std::string_view without_byte_order_mark(std::string_view xml) {
  if (starts(xml, "\xEF\xBB\xBF")) xml.remove_prefix(3);
  return xml;
}

// The library's own error texts quote the offending element or value
// whole, between '...' or <...>: each quotation is cut short, and so is the
// whole text, whose quotation marks a crafted value may hold itself.
std::string with_quotations_cut(const std::string& said) {
  std::string out;
  for (std::size_t at = 0; at < said.size();) {
    const std::size_t open = said.find_first_of("'<", at);
    if (open == std::string::npos) {
      out.append(said, at, std::string::npos);
      break;
    }
    const char close_mark = said[open] == '<' ? '>' : '\'';
    std::size_t close = said.find(close_mark, open + 1);
    if (close == std::string::npos) close = said.size();
    out.append(said, at, open + 1 - at);
    out += text::cut_short(std::string_view(said).substr(open + 1, close - open - 1));
    if (close < said.size()) out += close_mark;
    at = close + 1;
  }
  return text::cut_short(out, 4 * text::SHOWN);
}

std::string fault_response(const std::string& why,
                           xmlrpc_c::fault::code_t code = xmlrpc_c::fault::CODE_PARSE) {
  std::string response;
  xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::fault(why, code)), &response);
  return response;
}

}  // namespace

xmlrpc::Call xmlrpc::check_call(const std::string& body) {
  Call call;
  const Scan found = scan(without_byte_order_mark(body));
  call.elements = found.elements;
  if (!found.refusal.empty()) call.refusal = fault_response("XML-RPC request " + found.refusal);
  return call;
}

xmlrpc::Call xmlrpc::read_call(const std::string& body) {
  Call call = check_call(body);
  if (call.refusal.empty()) parse_call(body, call);
  return call;
}

namespace {

// The longest token the cheap reader takes; the store hands out far shorter.
constexpr std::size_t MAX_TOKEN_BYTES = 4096;

// A character of the Basic Multilingual Plane in UTF-8.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A reference `ref` (between '&' and ';') as XML reads it: one of the five
// named ones or a character by its number; nothing for any other.
bool append_reference(std::string& out, std::string_view ref) {
  static const std::pair<std::string_view, char> named[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [name, c] : named)
    if (ref == name) {
      out += c;
      return true;
    }
  if (ref.size() < 2 || ref.front() != '#') return false;
  ref.remove_prefix(1);
  int base = 10;
  if (ref.front() == 'x') {
    base = 16;
    ref.remove_prefix(1);
  }
  std::uint32_t c = 0;
  const auto [rest, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), c, base);
  if (ref.empty() || ec != std::errc() || rest != ref.data() + ref.size()) return false;
  // The characters XML allows, but those past the Basic Multilingual Plane,
  // which the XML-RPC library refuses.
  const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
  if (!allowed) return false;
  append_utf8(out, c);
  return true;
}

// The character data of an element from `at` up to the tag `close`, as the
// parser reads it: plain text (line ends made one newline), references and
// CDATA sections. Nothing for any other markup inside, or past the bound.
std::optional<std::string> character_data(std::string_view body, std::size_t& at, std::string_view close) {
  std::string out;
  while (at < body.size() && out.size() <= MAX_TOKEN_BYTES) {
    const char c = body[at];
    if (c == '<') {
      if (body.compare(at, close.size(), close) == 0) {
        at += close.size();
        return out;
      }
      if (body.compare(at, 9, "<![CDATA[") != 0) return std::nullopt;
      const std::size_t end = body.find("]]>", at + 9);
      if (end == std::string_view::npos || end - (at + 9) > MAX_TOKEN_BYTES) return std::nullopt;
      out.append(body.substr(at + 9, end - (at + 9)));
      at = end + 3;
    } else if (c == '&') {
      const std::size_t end = body.find(';', at + 1);
      if (end == std::string_view::npos || end - at > 12 || !append_reference(out, body.substr(at + 1, end - at - 1)))
        return std::nullopt;
      at = end + 1;
    } else if (c == '\r') {
      out += '\n';
      at += body.compare(at, 2, "\r\n") == 0 ? 2 : 1;
    } else {
      out += c;
      ++at;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> xmlrpc::first_text_param(std::string_view body) {
  auto skip_blanks = [&](std::size_t at) {
    while (at < body.size() && body[at] && std::strchr(" \t\r\n", body[at])) ++at;
    return at;
  };
  std::size_t at = body.find("<params>");
  for (const std::string_view tag : {"<params>", "<param>", "<value>"}) {
    if (at == std::string_view::npos || body.compare(at, tag.size(), tag) != 0) return std::nullopt;
    at = skip_blanks(at + tag.size());
  }
  // Blanks beside a <string> element are no part of the value; without one
  // they are.
  if (body.compare(at, 8, "<string>") != 0) {
    at = body.rfind("<value>", at) + 7;
    return character_data(body, at, "</value>");
  }
  at += 8;
  std::optional<std::string> text = character_data(body, at, "</string>");
  at = skip_blanks(at);
  if (!text || body.compare(at, 8, "</value>") != 0) return std::nullopt;
  return text;
}

void xmlrpc::parse_call(const std::string& body, Call& call) {
  const std::string_view xml = without_byte_order_mark(body);
  xmlrpc_c::paramList params;
  try {
    xmlrpc_c::xml::parseCall(xml.size() == body.size() ? body : std::string(xml), &call.method, &params);
  } catch (const std::exception& e) {
    call.refusal = fault_response(std::string("Call XML not a proper XML-RPC call.  ") + with_quotations_cut(e.what()));
    return;
  }
  // Only the operation table is served: the library's own system methods
  // (several calls in one request among them) are no operations of ours.
  const auto& ops = rpcserver::published_operations();
  if (std::find(ops.begin(), ops.end(), call.method) == ops.end()) {
    call.refusal =
        fault_response("no such operation: " + text::cut_short(call.method), xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
    return;
  }
  try {
    call.args = Value::array();
    for (std::size_t i = 0; i < params.size(); ++i) call.args.push_back(from_xmlrpc(params[i]));
  } catch (const std::exception& e) {
    call.refusal = fault_response(e.what(), xmlrpc_c::fault::CODE_INTERNAL);
  }
}

std::string xmlrpc::answer(const Call& call, const Runner& run) {
  if (!call.refusal.empty()) return call.refusal;
  std::string response;
  try {
    const xmlrpc_c::rpcOutcome outcome(to_xmlrpc(run(call.method, call.args)));
    xmlrpc_c::xml::generateResponse(outcome, &response);
  } catch (const rpcserver::UnAuthorizedUserException& e) {
    return fault_response(e.what(), xmlrpc_c::fault::CODE_UNSPECIFIED);
  } catch (const rpcserver::InvalidArgument& e) {
    return fault_response(e.what(), xmlrpc_c::fault::CODE_TYPE);
  } catch (const std::exception& e) {
    return fault_response(e.what(), xmlrpc_c::fault::CODE_INTERNAL);
  }
  return response;
}

std::string xmlrpc::handle_request(const std::string& body) { return answer(read_call(body)); }

void RpcBackend::pause(double seconds) { interrupt::sleep(seconds); }

Value LocalBackend::call(const std::string& op, const Value& args) { return rpcserver::call(op, args); }

void LocalBackend::pause(double seconds) { rpcserver::wait_idle(seconds); }

void LocalBackend::abandon() { rpcserver::abandon_job(); }

void LocalBackend::stop() { rpcserver::stop_job(); }

namespace {

// How often a call turned away as busy is sent in all, and the longest wait
// before sending it again, whatever the server asks.
constexpr int BUSY_ATTEMPTS = 4;
constexpr long BUSY_WAIT_SECONDS = 5;

}  // namespace

XmlRpcBackend::XmlRpcBackend(std::string url, std::string cafile, double timeout_seconds)
    : url_(std::move(url)), cafile_(std::move(cafile)), timeout_(timeout_seconds) {}

// The exchange goes through the session's HTTP client, so that a console
// interrupt ends a long call at once; xmlrpc-c writes and reads the XML.
Value XmlRpcBackend::call(const std::string& op, const Value& args) {
  xmlrpc_c::paramList params;
  for (const auto& a : args) params.add(to_xmlrpc(a));
  https::Request r;
  r.url = url_ + "/RPC2";
  r.post = true;
  xmlrpc_c::xml::generateCall(op, params, &r.body);
  r.content_type = "text/xml";
  r.cafile = cafile_;
  if (timeout_ > 0) {
    r.connect_timeout_seconds = static_cast<long>(std::ceil(timeout_));
    r.stall_seconds = static_cast<long>(std::ceil(timeout_));
  }
  https::Response res;
  for (int attempt = 1;; ++attempt) {
    try {
      res = https::perform(r);
    } catch (const https::TransportError& e) {
      throw ConnectionError(std::string("XML-RPC call ") + op + " failed: " + e.what());
    }
    // A busy server turns a call away with 503 before carrying it out, and
    // says when to come again; no other failure tells the call was not run.
    if (res.status != 503 || attempt == BUSY_ATTEMPTS) break;
    if (!interrupt::sleep(std::clamp(res.retry_after, 1L, BUSY_WAIT_SECONDS))) interrupt::act();
  }
  if (res.status != 200)
    throw ConnectionError(std::string("XML-RPC call ") + op + " failed with HTTP status " + std::to_string(res.status));
  // A reply is outside input like a request, with the same limits.
  const std::string_view xml = without_byte_order_mark(res.body);
  const Scan found = scan(xml);
  if (!found.refusal.empty())
    throw ConnectionError(std::string("XML-RPC call ") + op + " got no valid answer: it " + found.refusal);
  xmlrpc_c::rpcOutcome outcome;
  try {
    xmlrpc_c::xml::parseResponse(xml.size() == res.body.size() ? res.body : std::string(xml), &outcome);
  } catch (const girerr::error& e) {
    throw ConnectionError(std::string("XML-RPC call ") + op + " got no valid answer: " + with_quotations_cut(e.what()));
  }
  if (!outcome.succeeded()) {
    xmlrpc_c::fault f = outcome.getFault();
    throw RpcFault(static_cast<int>(f.getCode()), text::cut_short(f.getDescription(), text::SHOWN_RECORD));
  }
  return from_xmlrpc(outcome.getResult());
}

}  // namespace tessaro::velmora
