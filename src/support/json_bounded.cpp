/*
 * Builds a document from JSON or CBOR through one SAX reader that counts the containers open at
 * each moment. Both entry points share read() and differ only in the format they pass.
 */
#include "support/json_bounded.h"

namespace tessaro::support::json_bounded {

namespace {

using Value = nlohmann::ordered_json;

class BoundedReader : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit BoundedReader(Value& root) : json_sax_dom_parser(root) {}
  bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
  bool end_object() { return --depth_, json_sax_dom_parser::end_object(); }
  bool end_array() { return --depth_, json_sax_dom_parser::end_array(); }

 private:
  bool deeper() {
    // Counts before the base class opens the container: 200 nested arrays pass, the 201st throws.
    // The end handlers count down, so siblings do not add up: [[],[]] reaches depth 2.
    if (++depth_ > MAX_DEPTH) throw TooDeep();
    return true;
  }
  std::size_t depth_ = 0;
};

Value read(std::string_view bytes, nlohmann::detail::input_format_t format) {
  Value doc;
  BoundedReader reader(doc);
  Value::sax_parse(bytes.begin(), bytes.end(), &reader, format);
  return doc;
}

}  // namespace

Value parse(std::string_view text) { return read(text, nlohmann::detail::input_format_t::json); }

Value parse_cbor(std::string_view bytes) { return read(bytes, nlohmann::detail::input_format_t::cbor); }

}  // namespace tessaro::support::json_bounded
