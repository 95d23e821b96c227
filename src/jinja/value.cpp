/*
 * Implements the engine's dynamic value: a kind tag plus either an inline scalar or a shared
 * pointer to a string, list, dict or object. The factories set kind_ and ptr_ together, and the
 * accessors rely on that pairing to cast ptr_ back. JSON conversion, repr and equality walk nested
 * values recursively, passing a depth to check_depth so that runaway nesting ends in a
 * RenderError. Containers are printed by repr_into, which hands simple kinds back to str(). Dict
 * keeps insertion order in a sequence of pairs and adds a hash index once it grows.
 */
#include "jinja/value.h"

#include <cmath>

#include "jinja/errors.h"
#include "support/pyformat.h"

namespace tessaro::jinja {

namespace {

// Deep enough for any real document, shallow enough that the recursive
// walks below cannot exhaust the stack.
constexpr int kMaxDepth = 400;

// The outermost value has depth 0, so depth 400 still passes and 401 throws. This also ends a walk
// over a list that contains itself.
void check_depth(int depth) {
  if (depth > kMaxDepth) throw RenderError("value nested too deeply");
}

// Wraps a std::function as an Object, so plain functions are called through the same virtual
// call() as other objects.
class Function final : public Object {
 public:
  Function(std::string name, std::function<Value(const CallArgs&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string type_name() const override { return "function"; }
  bool callable() const override { return true; }
  Value call(const CallArgs& args) const override { return fn_(args); }
  std::string str() const override { return "<function " + name_ + ">"; }

 private:
  std::string name_;
  std::function<Value(const CallArgs&)> fn_;
};

// Builds a separate Value tree, copying strings and containers, so the result does not depend on j
// staying alive.
Value from_json_at(const nlohmann::ordered_json& j, int depth) {
  check_depth(depth);
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    // The JSON library uses discarded to mark a failed parse when exceptions are off; it becomes
    // None here, like null.
    case T::discarded:
      return Value::none();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<long long>());
    case T::number_unsigned: {
      auto u = j.get<unsigned long long>();
      // Value holds signed 64-bit integers, so larger numbers become doubles and may lose digits:
      // 18446744073709551615 turns into 18446744073709551616.0. INT64_MAX itself stays an integer.
      if (u > static_cast<unsigned long long>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<long long>(u));
    }
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get_ref<const std::string&>());
    case T::array: {
      auto items = std::make_shared<std::vector<Value>>();
      items->reserve(j.size());
      for (const auto& e : j) items->push_back(from_json_at(e, depth + 1));
      return Value::list(std::move(items));
    }
    case T::object: {
      auto d = std::make_shared<Dict>();
      d->reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) d->set(it.key(), from_json_at(it.value(), depth + 1));
      return Value::dict(std::move(d));
    }
    case T::binary:
      break;
  }
  return Value::none();
}

// Not a full inverse of from_json_at: Undefined and None both become null, tuples become arrays,
// the safe mark is dropped, and an object is reduced to its str() text.
nlohmann::ordered_json to_json_at(const Value& v, int depth) {
  check_depth(depth);
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Float:
      return v.as_double();
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::List: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.as_list()) a.push_back(to_json_at(e, depth + 1));
      return a;
    }
    case Value::Kind::Dict: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.as_dict().items()) o[k] = to_json_at(e, depth + 1);
      return o;
    }
    case Value::Kind::Object:
      return v.as_object()->str();
  }
  return nullptr;
}

// Declared ahead because repr_list and repr_into call each other.
void repr_into(const Value& v, std::string& out, int depth);

// Does no depth check of its own; repr_into makes it for the list before calling here and for each
// item.
void repr_list(const Value& v, std::string& out, int depth) {
  const auto& items = v.as_list();
  out += v.is_tuple() ? '(' : '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    repr_into(items[i], out, depth + 1);
  }
  // Python writes a one-item tuple as (1,) to tell it from a parenthesised value.
  if (v.is_tuple() && items.size() == 1) out += ',';
  out += v.is_tuple() ? ')' : ']';
}

// Appends to out, so nested values build one string without temporaries per container. Undefined
// is spelled out here, while str() gives "" for it.
void repr_into(const Value& v, std::string& out, int depth) {
  check_depth(depth);
  switch (v.kind()) {
    case Value::Kind::Undefined:
      out += "Undefined";
      return;
    case Value::Kind::String:
      out += support::pyformat::repr_string(v.as_string());
      return;
    case Value::Kind::List:
      repr_list(v, out, depth);
      return;
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_dict().items()) {
        if (!first) out += ", ";
        first = false;
        out += support::pyformat::repr_string(k);
        out += ": ";
        repr_into(e, out, depth + 1);
      }
      out += '}';
      return;
    }
    default:
      // Only kinds other than List and Dict may get here: str() prints those two by calling
      // repr_into again at depth 0, so without their own cases the recursion would never end.
      out += v.str();
  }
}

}  // namespace

// Up to 8 entries are scanned directly, which needs neither hashing nor a key copy. The result
// points into items_, so do not hold it across a set() that adds a key, as growth may move the
// entries.
const Value* Dict::find(std::string_view key) const {
  if (items_.size() <= 8) {
    for (const auto& it : items_)
      if (it.first == key) return &it.second;
    return nullptr;
  }
  // The index is built on demand, even from this const method; a size that differs from items_
  // means it is not built yet or out of date.
  if (index_.size() != items_.size()) build_index();
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

Value* Dict::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

// Overwriting an existing key keeps its original position. Keys stay unique because a new entry is
// added only after find() fails.
void Dict::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  // Runs before the emplace_back for two reasons: items_.size() is still the new entry's position,
  // and key has not been moved from yet. An empty index is left alone. For example, the 9th key is
  // only appended, and the lookup for the 10th builds the index over 9 entries, after which the
  // new key is added with position 9.
  if (!index_.empty()) index_.emplace(key, items_.size());
  items_.emplace_back(std::move(key), std::move(v));
}

void Dict::build_index() const {
  index_.clear();
  index_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
}

// These defaults let a subclass override only what it supports: unknown attributes read as
// Undefined, and setattr reports failure by returning false.
Value Object::getattr(const std::string&) const { return Value::undefined(); }
bool Object::setattr(const std::string&, const Value&) { return false; }
Value Object::call(const CallArgs&) const {
  throw RenderError("'" + type_name() + "' object is not callable");
}
std::string Object::str() const { return "<" + type_name() + " object>"; }

Value::Value(std::vector<Value> items)
    : kind_(Kind::List), ptr_(std::make_shared<std::vector<Value>>(std::move(items))) {}
Value::Value(Dict d) : kind_(Kind::Dict), ptr_(std::make_shared<Dict>(std::move(d))) {}

// Undefined keeps its optional hint in the same slot as a string's text, so both kinds are read
// here. Other kinds, and an Undefined without a hint, get the shared static empty string, which
// makes the returned reference valid in every case.
const std::string& Value::text() const {
  static const std::string empty;
  return ptr_ && (kind_ == Kind::String || kind_ == Kind::Undefined) ? *static_cast<const std::string*>(ptr_.get())
                                                                     : empty;
}

Value Value::undefined(std::string hint) {
  Value v;
  // An empty hint leaves ptr_ null and saves an allocation; text() copes with that.
  if (!hint.empty()) v.ptr_ = std::make_shared<std::string>(std::move(hint));
  return v;
}

// Shares the vector instead of copying it, so changes made through another ListPtr show up in this
// value. A null pointer becomes an empty list, so a List made here never has a null ptr_. The
// shared_ptr<void> still destroys the vector correctly, as the deleter travels with it.
Value Value::list(ListPtr items, bool tuple) {
  Value v;
  v.kind_ = Kind::List;
  v.ptr_ = items ? std::shared_ptr<void>(std::move(items)) : std::make_shared<std::vector<Value>>();
  v.tuple_ = tuple;
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  return list(std::make_shared<std::vector<Value>>(std::move(items)), true);
}

Value Value::dict(DictPtr d) {
  Value v;
  v.kind_ = Kind::Dict;
  v.ptr_ = d ? std::shared_ptr<void>(std::move(d)) : std::make_shared<Dict>();
  return v;
}

Value Value::object(std::shared_ptr<Object> o) {
  // Turning null into None keeps ptr_ non-null for Kind::Object, which str() and type_name()
  // depend on when they dereference it.
  if (!o) return none();
  Value v;
  v.kind_ = Kind::Object;
  v.ptr_ = std::shared_ptr<void>(std::move(o));
  return v;
}

Value Value::safe_string(std::string s) {
  Value v(std::move(s));
  v.safe_ = true;
  return v;
}

Value Value::function(std::string name, std::function<Value(const CallArgs&)> fn) {
  return object(std::make_shared<Function>(std::move(name), std::move(fn)));
}

Value Value::from_json(const nlohmann::ordered_json& j) { return from_json_at(j, 0); }

nlohmann::ordered_json Value::to_json() const { return to_json_at(*this, 0); }

// Kinds that are not numeric give 0.0 without an error, so check the kind first if that must be
// told apart from a real zero.
double Value::as_double() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(u_.i);
    case Kind::Float:
      return u_.d;
    case Kind::Bool:
      return u_.b ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return u_.b;
    case Kind::Int:
      return u_.i != 0;
    case Kind::Float:
      return u_.d != 0.0;  // NaN is true, as in Python
    case Kind::String:
      return !text().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Dict:
      return !as_dict().empty();
    case Kind::Object:
      return true;
  }
  return false;
}

std::string Value::type_name() const {
  switch (kind_) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "str";
    case Kind::List:
      return tuple_ ? "tuple" : "list";
    case Kind::Dict:
      return "dict";
    case Kind::Object:
      return object_ptr()->type_name();
  }
  return "object";
}

std::string Value::str() const {
  switch (kind_) {
    case Kind::Undefined:
      return {};
    case Kind::None:
      return "None";
    case Kind::Bool:
      return u_.b ? "True" : "False";
    case Kind::Int:
      return std::to_string(u_.i);
    case Kind::Float:
      return support::pyformat::float_repr(u_.d);
    case Kind::String:
      return text();
    case Kind::Object:
      return object_ptr()->str();
    case Kind::List:
    // Containers share one printer with repr(), so a string inside a list is written by
    // repr_string although a string on its own is returned as it is.
    case Kind::Dict:
      break;
  }
  std::string out;
  repr_into(*this, out, 0);
  return out;
}

std::string Value::repr() const {
  std::string out;
  repr_into(*this, out, 0);
  return out;
}

// Numbers are compared by value across kinds, so True equals 1 and 1 equals 1.0. Other kinds must
// match exactly, which is why the numeric branch comes before the kind check.
bool Value::equals_at(const Value& o, int depth) const {
  check_depth(depth);
  if (is_number() && o.is_number()) {
    // Integers avoid the double path because it would round: 9007199254740993 and 9007199254740992
    // are the same number as doubles.
    if (kind_ != Kind::Float && o.kind_ != Kind::Float) {
      long long a = kind_ == Kind::Bool ? u_.b : u_.i;
      long long b = o.kind_ == Kind::Bool ? o.u_.b : o.u_.i;
      return a == b;
    }
    return as_double() == o.as_double();
  }
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return true;
    case Kind::String:
      return text() == o.text();
    case Kind::List: {
      // Shared storage is equal without a walk. This also means a list holding NaN equals itself,
      // though NaN does not equal NaN.
      if (ptr_ == o.ptr_) return true;
      const auto& a = as_list();
      const auto& b = o.as_list();
      // As in Python, a tuple never equals a list, even with the same items.
      if (tuple_ != o.tuple_ || a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!a[i].equals_at(b[i], depth + 1)) return false;
      return true;
    }
    case Kind::Dict: {
      if (ptr_ == o.ptr_) return true;
      // With equal sizes and unique keys, finding each key of one dict in the other is enough.
      // Insertion order plays no part.
      if (as_dict().size() != o.as_dict().size()) return false;
      for (const auto& [k, v] : as_dict().items()) {
        const Value* w = o.as_dict().find(k);
        if (!w || !v.equals_at(*w, depth + 1)) return false;
      }
      return true;
    }
    case Kind::Object:
      return ptr_ == o.ptr_;
    default:
      return false;
  }
}

// A positional argument wins over a keyword of the same name, and an explicitly passed Undefined
// or None is returned as given rather than replaced by the fallback.
Value CallArgs::get(std::size_t pos, std::string_view name, const Value& fallback) const {
  if (pos < args.size()) return args[pos];
  if (const Value* v = kwarg(name)) return *v;
  return fallback;
}

// Null means the keyword was not passed. Otherwise the pointer refers into kwargs and is valid
// only while that stays unchanged.
const Value* CallArgs::kwarg(std::string_view name) const {
  for (const auto& [k, v] : kwargs)
    if (k == name) return &v;
  return nullptr;
}

// Counts the bytes that are not continuation bytes (binary 10xxxxxx), so "é", stored as C3 A9,
// counts as 1. The input is not checked for being valid UTF-8.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace tessaro::jinja
