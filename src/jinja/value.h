// The dynamic value that templates compute with: the JSON kinds (keeping
// insertion order of mappings and the int/float distinction), an Undefined
// that is distinct from None, tuples, and native objects (callables, the loop
// record, namespaces, anything a host wants to expose).
//
// Lists and mappings are shared by pointer, so copying a Value is cheap
// whatever its size; a big list in the render context is never copied by a
// lookup.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaro::jinja {

class Value;
struct CallArgs;

// A mapping with text keys in insertion order. Keys of other kinds (a dict
// literal {0: 'a'}) are kept as their Python str(), and an integer subscript
// or `in` test finds them by that text. Lookup is hashed once the
// mapping grows past a few entries.
class Dict {
 public:
  using Item = std::pair<std::string, Value>;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts at the end or replaces in place (order kept, as Python does).
  void set(std::string key, Value v);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) { items_.reserve(n); }

 private:
  void build_index() const;
  std::vector<Item> items_;
  mutable std::unordered_map<std::string, std::size_t> index_;
};

// Anything that is not data: a host object with attributes and/or a call.
class Object {
 public:
  virtual ~Object() = default;
  // Python-style type name, used in error messages ("function", "loop").
  virtual std::string type_name() const = 0;
  // Attribute lookup; an absent attribute gives Undefined.
  virtual Value getattr(const std::string& name) const;
  // Attribute assignment ({% set ns.x = ... %}); false when not allowed.
  virtual bool setattr(const std::string& name, const Value& v);
  virtual bool callable() const { return false; }
  virtual Value call(const CallArgs& args) const;
  // Python str() of the object.
  virtual std::string str() const;
};

class Value {
 public:
  enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Object };
  using ListPtr = std::shared_ptr<std::vector<Value>>;
  using DictPtr = std::shared_ptr<Dict>;

  Value() : kind_(Kind::Undefined) {}  // Undefined with no hint
  Value(std::nullptr_t) : kind_(Kind::None) {}
  Value(bool b) : kind_(Kind::Bool) { u_.b = b; }
  Value(int i) : kind_(Kind::Int) { u_.i = i; }
  Value(long i) : kind_(Kind::Int) { u_.i = i; }
  Value(long long i) : kind_(Kind::Int) { u_.i = i; }
  Value(unsigned int i) : kind_(Kind::Int) { u_.i = i; }
  Value(unsigned long i) : kind_(Kind::Int) { u_.i = static_cast<long long>(i); }
  Value(double d) : kind_(Kind::Float) { u_.d = d; }
  Value(std::string s) : kind_(Kind::String), ptr_(std::make_shared<std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::vector<Value> items);
  Value(Dict d);

  static Value undefined(std::string hint = {});
  static Value none() { return Value(nullptr); }
  static Value list(ListPtr items, bool tuple = false);
  static Value tuple(std::vector<Value> items);
  static Value dict(DictPtr d);
  static Value object(std::shared_ptr<Object> o);
  // Text that autoescaping must leave alone (the result of |safe, |escape,
  // macros rendered in an escaping template).
  static Value safe_string(std::string s);
  // Wraps a host function as a callable.
  static Value function(std::string name, std::function<Value(const CallArgs&)> fn);

  // Deep conversion from JSON (a depth limit guards against stack
  // exhaustion on hostile input) and back (Undefined becomes null, objects
  // their str()).
  static Value from_json(const nlohmann::ordered_json& j);
  nlohmann::ordered_json to_json() const;

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  // int, float or bool (bool is a number in Python).
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_tuple() const { return kind_ == Kind::List && tuple_; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_callable() const { return kind_ == Kind::Object && object_ptr()->callable(); }
  bool is_safe() const { return kind_ == Kind::String && safe_; }

  bool as_bool() const { return u_.b; }
  long long as_int() const { return u_.i; }
  // Numeric value of an int, float or bool.
  double as_double() const;
  const std::string& as_string() const { return text(); }
  // The hint of an Undefined ("'x' is undefined", "parameter 'n' was not provided").
  const std::string& undefined_hint() const { return text(); }
  const std::vector<Value>& as_list() const { return *static_cast<const std::vector<Value>*>(ptr_.get()); }
  ListPtr list_ptr() const { return ListPtr(ptr_, static_cast<std::vector<Value>*>(ptr_.get())); }
  const Dict& as_dict() const { return *static_cast<const Dict*>(ptr_.get()); }
  DictPtr dict_ptr() const { return DictPtr(ptr_, static_cast<Dict*>(ptr_.get())); }
  std::shared_ptr<Object> as_object() const { return std::shared_ptr<Object>(ptr_, object_ptr()); }

  // Python truth: empty text/list/dict, 0, False, None and Undefined are false.
  bool truthy() const;
  // Python type name for messages: 'int', 'str', 'dict', 'list', 'NoneType'.
  std::string type_name() const;
  // Python str() (Undefined prints as the empty text).
  std::string str() const;
  // Python repr().
  std::string repr() const;
  // Python ==, with 1 == 1.0 == True; two Undefined values are equal.
  bool equals(const Value& o) const { return equals_at(o, 0); }

 private:
  bool equals_at(const Value& o, int depth) const;
  Kind kind_;
  bool tuple_ = false;
  bool safe_ = false;
  union {
    bool b;
    long long i;
    double d;
  } u_{};
  // The text of a String or the hint of an Undefined (may be null), the
  // list, the mapping or the object; shared, so copies are cheap.
  std::shared_ptr<void> ptr_;

  const std::string& text() const;
  Object* object_ptr() const { return static_cast<Object*>(ptr_.get()); }
};

// Arguments of a call: positional then keyword, as written.
struct CallArgs {
  std::vector<Value> args;
  std::vector<std::pair<std::string, Value>> kwargs;

  // Argument `pos`, or keyword `name`, or the fallback.
  Value get(std::size_t pos, std::string_view name, const Value& fallback) const;
  const Value* kwarg(std::string_view name) const;
};

// Number of Unicode code points in UTF-8 text.
std::size_t utf8_length(std::string_view s);

}  // namespace tessaro::jinja
