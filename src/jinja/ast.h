// Syntax tree of a parsed template. Nodes are immutable once parsed; a parsed
// template is shared (by shared_ptr) between every render and every macro
// taken from it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.h"

namespace tessaro::jinja::ast {

struct Expr {
  enum class K { Literal, Name, List, Tuple, Dict, GetAttr, GetItem, Slice, Call, Filter, Test, Unary, Binary, Compare, Cond };
  Expr(K k, int line) : k(k), line(line) {}
  virtual ~Expr() = default;
  K k;
  int line;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Literal : Expr {
  Literal(Value v, int line) : Expr(K::Literal, line), value(std::move(v)) {}
  Value value;
};
struct Name : Expr {
  Name(std::string n, int line) : Expr(K::Name, line), name(std::move(n)) {}
  std::string name;
};
// List and tuple literals.
struct Seq : Expr {
  Seq(K k, int line) : Expr(k, line) {}
  std::vector<ExprPtr> items;
};
struct DictLit : Expr {
  explicit DictLit(int line) : Expr(K::Dict, line) {}
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};
struct GetAttr : Expr {
  GetAttr(ExprPtr o, std::string a, int line) : Expr(K::GetAttr, line), obj(std::move(o)), attr(std::move(a)) {}
  ExprPtr obj;
  std::string attr;
};
struct GetItem : Expr {
  GetItem(ExprPtr o, ExprPtr i, int line) : Expr(K::GetItem, line), obj(std::move(o)), index(std::move(i)) {}
  ExprPtr obj, index;
};
struct Slice : Expr {
  explicit Slice(int line) : Expr(K::Slice, line) {}
  ExprPtr obj, start, stop, step;  // any of the last three may be null
};

struct Args {
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
};
struct Call : Expr {
  explicit Call(int line) : Expr(K::Call, line) {}
  ExprPtr callee;
  Args args;
};
// x|name(args); input is null inside a {% filter %} block head.
struct Filter : Expr {
  explicit Filter(int line) : Expr(K::Filter, line) {}
  ExprPtr input;
  std::string name;
  Args args;
};
struct Test : Expr {
  explicit Test(int line) : Expr(K::Test, line) {}
  ExprPtr input;
  std::string name;
  Args args;
  bool negated = false;
};
struct Unary : Expr {
  Unary(char o, ExprPtr e, int line) : Expr(K::Unary, line), op(o), operand(std::move(e)) {}
  char op;  // '-', '+', '!' (not)
  ExprPtr operand;
};
struct Binary : Expr {
  enum class Op { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat, And, Or };
  Binary(Op o, ExprPtr l, ExprPtr r, int line) : Expr(K::Binary, line), op(o), left(std::move(l)), right(std::move(r)) {}
  Op op;
  ExprPtr left, right;
};
struct Compare : Expr {
  enum class Op { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
  explicit Compare(int line) : Expr(K::Compare, line) {}
  ExprPtr first;
  std::vector<std::pair<Op, ExprPtr>> rest;
};
struct Cond : Expr {
  explicit Cond(int line) : Expr(K::Cond, line) {}
  ExprPtr test, then, otherwise;  // otherwise may be null (Undefined)
};

// Assignment targets: a name, a tuple of targets, or ns.attr.
struct Target {
  std::string name;               // plain name or the namespace variable
  std::string attr;               // non-empty for ns.attr
  std::vector<Target> items;      // non-empty for unpacking
  bool is_tuple = false;
};

struct Stmt {
  enum class K { Text, Print, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, Include, Import, FromImport, With };
  Stmt(K k, int line) : k(k), line(line) {}
  virtual ~Stmt() = default;
  K k;
  int line;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Text : Stmt {
  Text(std::string t, int line) : Stmt(K::Text, line), text(std::move(t)) {}
  std::string text;
};
struct Print : Stmt {
  Print(ExprPtr e, int line) : Stmt(K::Print, line), expr(std::move(e)) {}
  ExprPtr expr;
};
struct If : Stmt {
  explicit If(int line) : Stmt(K::If, line) {}
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};
struct For : Stmt {
  explicit For(int line) : Stmt(K::For, line) {}
  Target target;
  ExprPtr iter;
  ExprPtr filter;  // {% for x in xs if cond %}, may be null
  Body body, otherwise;
};
struct Set : Stmt {
  explicit Set(int line) : Stmt(K::Set, line) {}
  Target target;
  ExprPtr value;
};
struct SetBlock : Stmt {
  explicit SetBlock(int line) : Stmt(K::SetBlock, line) {}
  Target target;
  ExprPtr filter;  // {% set x | upper %}, may be null
  Body body;
};

struct Param {
  std::string name;
  ExprPtr default_value;  // may be null
};
struct Macro : Stmt {
  explicit Macro(int line) : Stmt(K::Macro, line) {}
  std::string name;
  std::vector<Param> params;
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
};
struct CallBlock : Stmt {
  explicit CallBlock(int line) : Stmt(K::CallBlock, line) {}
  std::unique_ptr<Call> call;
  std::vector<Param> params;  // of caller()
  Body body;
};
struct FilterBlock : Stmt {
  explicit FilterBlock(int line) : Stmt(K::FilterBlock, line) {}
  ExprPtr filter;  // chain of Filter nodes whose innermost input is null
  Body body;
};
struct Include : Stmt {
  explicit Include(int line) : Stmt(K::Include, line) {}
  ExprPtr name;
  bool ignore_missing = false;
  bool with_context = true;
};
struct Import : Stmt {
  explicit Import(int line) : Stmt(K::Import, line) {}
  ExprPtr name;
  std::string alias;
  bool with_context = false;
};
struct FromImport : Stmt {
  explicit FromImport(int line) : Stmt(K::FromImport, line) {}
  ExprPtr name;
  std::vector<std::pair<std::string, std::string>> names;  // (name, alias)
  bool with_context = false;
};
struct With : Stmt {
  explicit With(int line) : Stmt(K::With, line) {}
  std::vector<std::pair<Target, ExprPtr>> assignments;
  Body body;
};

// A parsed template.
struct Module {
  std::string name;
  Body body;
};

}  // namespace tessaro::jinja::ast
