// The evaluator: walks a parsed template with a chain of variable scopes and
// appends to one output string, so the cost of a render is linear in what it
// writes.
#include <unordered_map>

#include "jinja/ast.h"
#include "jinja/environment.h"
#include "jinja/errors.h"
#include "jinja/methods.h"
#include "jinja/ops.h"

namespace tessaro::jinja {

namespace {

using namespace ast;

// One level of variables. Reads climb through parent, while plain assignment writes to the one
// scope it is handed, so a name set inside a loop, a with block or a macro hides an outer name of
// the same spelling and leaves the outer value as it was.
struct Scope {
  explicit Scope(std::shared_ptr<Scope> p = nullptr) : parent(std::move(p)) {}
  std::unordered_map<std::string, Value> vars;
  // A strong link, so an inner scope keeps its ancestors alive. A value stored in vars must not
  // point back strongly at the same scope, or neither would be freed.
  std::shared_ptr<Scope> parent;
};
using ScopePtr = std::shared_ptr<Scope>;

class Namespace;

// Per-thread state of the outermost render: the nesting depth of macro
// calls and includes, the root scopes of imported templates, which their
// macros need for as long as the render lasts, and the namespaces made
// during it. Macros refer to their scope weakly; namespaces, which may be
// made to hold themselves, are emptied when the render ends. So a render
// leaves no reference cycle behind.
struct RenderState {
  // One counter shared by macros, caller() bodies, includes and imports, so recursion that
  // alternates between them is still bounded.
  int depth = 0;
  std::vector<ScopePtr> modules;
  std::vector<std::weak_ptr<Namespace>> namespaces;
};
// Null when no render or macro call is active on this thread; otherwise it points into the
// StateGuard that installed it, which lives further up the stack.
thread_local RenderState* t_state = nullptr;

// The first guard on a thread installs its own state and removes it at the end. Guards created
// while one is active change nothing, so a macro called during a render counts against that
// render's depth and registers with its lists.
class StateGuard {
 public:
  StateGuard() {
    if (!t_state) {
      t_state = &own_;
      owner_ = true;
    }
  }
  // Defined after Namespace, because emptying a namespace needs the complete type.
  ~StateGuard();
  // Copying is ruled out because t_state holds the address of own_ inside this very object.
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  RenderState own_;
  bool owner_ = false;
};

// Counts one level of nesting for its lifetime. It dereferences t_state without a check, so a
// StateGuard must already be alive on the thread. With a limit of 2, two levels may be open and
// the third throws.
class DepthGuard {
 public:
  explicit DepthGuard(int limit) {
    if (++t_state->depth > limit) {
      // A constructor that throws gets no destructor call, so the increment has to be undone here
      // or the count would stay one too high.
      --t_state->depth;
      throw RenderError("maximum template nesting depth exceeded (recursive macro, include or import?)");
    }
  }
  ~DepthGuard() { --t_state->depth; }
};

// Evaluates the nodes of one module under one autoescape setting. Macros and included templates
// each run in a Renderer of their own, so their errors name the template that holds the code and
// their text follows that template's escaping.
class Renderer {
 public:
  Renderer(const Environment& env, std::shared_ptr<const Module> module, bool autoescape)
      : env_(env), module_(std::move(module)), name_(module_->name), autoescape_(autoescape) {}

  void exec(const Body& body, const ScopePtr& scope, std::string& out);
  Value eval(const Expr& e, const ScopePtr& scope);

  // Renders a whole template below `parent`, returning its root scope.
  static ScopePtr run_template(const Template& t, ScopePtr parent, std::string& out);

 private:
  // Must be called from inside a catch handler, since it rethrows the exception being handled.
  [[noreturn]] void rethrow_located(int line) const;
  void exec_stmt(const Stmt& s, const ScopePtr& scope, std::string& out);
  Value eval_inner(const Expr& e, const ScopePtr& scope);
  Value lookup(const std::string& name, const Scope* scope) const;
  void output(const Value& v, std::string& out) const;
  void assign(const Target& t, const Value& v, const ScopePtr& scope);
  CallArgs eval_args(const Args& a, const ScopePtr& scope);
  Value eval_call(const Call& c, const ScopePtr& scope, const Value* caller);
  // block_input is the rendered text of a filter or set block, used by the innermost filter of a
  // chain, which has no input expression. It is null for filters in ordinary expressions.
  Value eval_filter(const ast::Filter& f, const ScopePtr& scope, const Value* block_input);
  Value eval_test(const ast::Test& t, const ScopePtr& scope);
  Value eval_compare(const Compare& c, const ScopePtr& scope);
  void exec_for(const For& f, const ScopePtr& scope, std::string& out);
  void exec_include(const Include& inc, const ScopePtr& scope, std::string& out);
  std::shared_ptr<const Template> load(const Expr& name_expr, const ScopePtr& scope, int line, bool ignore_missing);
  Value import_module(const Template& t, const ScopePtr& scope, bool with_context);
  // Text captured from a block has already been escaped piece by piece as it was written. With
  // autoescape on it is therefore marked as a safe string, or printing it later would escape it a
  // second time.
  Value wrap_text(std::string s) const { return autoescape_ ? Value::safe_string(std::move(s)) : Value(std::move(s)); }

  // Held by reference, so the environment must outlive the renderer.
  const Environment& env_;
  std::shared_ptr<const Module> module_;
  // Refers to the name inside *module_, which the shared pointer above keeps alive. module_ must
  // stay declared before this member, because the constructor reads the name through it.
  const std::string& name_;
  bool autoescape_;
};

// --- native objects ---------------------------------------------------------

class Namespace final : public Object {
 public:
  std::string type_name() const override { return "Namespace"; }
  Value getattr(const std::string& name) const override {
    const Value* v = attrs_.find(name);
    return v ? *v : Value::undefined();
  }
  // Changes the shared object in place. This is how a loop body can pass a value outwards: the
  // write lands in the namespace and not in the loop's own scope. Returning true tells assign()
  // that the write was accepted.
  bool setattr(const std::string& name, const Value& v) override {
    attrs_.set(name, v);
    return true;
  }
  std::string str() const override { return "<Namespace>"; }
  Dict attrs_;
};

StateGuard::~StateGuard() {
  // A nested guard leaves the state alone, since the outer render still uses it.
  if (!owner_) return;
  t_state = nullptr;
  // The list holds weak pointers, so namespaces that have already died are skipped. Dropping the
  // attributes of the others breaks any chain by which a namespace reaches itself, directly or
  // through a list or another namespace.
  for (const auto& weak : own_.namespaces)
    if (auto ns = weak.lock()) ns->attrs_ = Dict();
}

// One object serves the whole loop: exec_for moves index0 forward and the attributes are computed
// from it when read. A copy of the loop value kept by the template therefore shows the current
// position, not the one at which it was stored.
class LoopObject final : public Object, public std::enable_shared_from_this<LoopObject> {
 public:
  LoopObject(Value::ListPtr items, std::size_t depth0) : items_(std::move(items)), depth0_(depth0) {}
  std::string type_name() const override { return "LoopContext"; }
  Value getattr(const std::string& n) const override {
    // Signed arithmetic, so the subtractions and comparisons below cannot wrap around.
    const long long len = static_cast<long long>(items_->size());
    const long long i = static_cast<long long>(index0);
    if (n == "index") return Value(i + 1);
    if (n == "index0") return Value(i);
    // For three items, revindex runs 3, 2, 1 and revindex0 runs 2, 1, 0.
    if (n == "revindex") return Value(len - i);
    if (n == "revindex0") return Value(len - i - 1);
    if (n == "first") return Value(i == 0);
    if (n == "last") return Value(i + 1 == len);
    if (n == "length") return Value(len);
    if (n == "depth") return Value(static_cast<long long>(depth0_ + 1));
    if (n == "depth0") return Value(static_cast<long long>(depth0_));
    if (n == "previtem")
      return i > 0 ? (*items_)[index0 - 1] : Value::undefined("there is no previous item");
    if (n == "nextitem")
      return i + 1 < len ? (*items_)[index0 + 1] : Value::undefined("there is no next item");
    if (n == "cycle") {
      // The position is fixed when the attribute is read, not when the function is called. At
      // index0 4 with three arguments, 4 % 3 = 1 picks the second one.
      std::size_t at = index0;
      return Value::function("cycle", [at](const CallArgs& a) -> Value {
        if (a.args.empty()) throw RenderError("no items for cycling given");
        return a.args[at % a.args.size()];
      });
    }
    if (n == "changed") {
      // True when the arguments differ from those of the previous call.
      auto self = std::const_pointer_cast<LoopObject>(shared_from_this());
      return Value::function("changed", [self](const CallArgs& a) -> Value {
        Value now = Value::tuple(a.args);
        // The first call has nothing to compare with and so reports a change. All arguments are
        // compared together as one tuple.
        bool differs = !self->has_last_ || !now.equals(self->last_);
        self->last_ = now;
        self->has_last_ = true;
        return Value(differs);
      });
    }
    return Value::undefined("'LoopContext object' has no attribute '" + n + "'");
  }
  std::string str() const override { return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(items_->size()) + ">"; }
  // Written by exec_for before each pass over the body.
  std::size_t index0 = 0;

 private:
  Value::ListPtr items_;
  std::size_t depth0_;
  Value last_;
  bool has_last_ = false;
};

// What {% import %} gives: the names a template defines at its top level.
class TemplateModule final : public Object {
 public:
  TemplateModule(std::string name, Dict exports) : name_(std::move(name)), exports_(std::move(exports)) {}
  std::string type_name() const override { return "TemplateModule"; }
  Value getattr(const std::string& n) const override {
    const Value* v = exports_.find(n);
    return v ? *v : Value::undefined("'" + name_ + "' has no attribute '" + n + "'");
  }
  std::string str() const override { return "<Template '" + name_ + "'>"; }
  // Returns null for a missing name, which lets a from-import build its own message with both
  // template names and the line.
  const Value* find(const std::string& n) const { return exports_.find(n); }

 private:
  std::string name_;
  Dict exports_;
};

// Binds call arguments to declared parameters, Python style.
void bind_params(const std::string& what, const std::vector<Param>& params, const CallArgs& args,
                 bool accept_varargs, bool accept_kwargs, bool accept_caller, Renderer& r, const ScopePtr& scope) {
  // Binding runs in a fixed order: positional arguments, then keywords, then defaults for whatever
  // is left, and finally the collected extras.
  if (args.args.size() > params.size() && !accept_varargs)
    throw RenderError(what + " takes not more than " + std::to_string(params.size()) + " argument(s)");
  // Marks the parameters that have a value, to catch double binding and to find those needing a
  // default. For parameters a and b, the call m(1, a=2) sets given[0] from the 1 and then fails on
  // the keyword.
  std::vector<bool> given(params.size(), false);
  for (std::size_t i = 0; i < args.args.size() && i < params.size(); ++i) {
    scope->vars[params[i].name] = args.args[i];
    given[i] = true;
  }
  Dict extra_kw;
  for (const auto& [k, v] : args.kwargs) {
    std::size_t i = 0;
    while (i < params.size() && params[i].name != k) ++i;
    if (i < params.size()) {
      if (given[i]) throw RenderError(what + " got multiple values for argument '" + k + "'");
      scope->vars[k] = v;
      given[i] = true;
    } else if (k == "caller" && accept_caller) {
      // Reached when the macro declares no parameter called caller. The block body becomes an
      // ordinary variable and stays out of kwargs.
      scope->vars["caller"] = v;
    } else if (accept_kwargs) {
      extra_kw.set(k, v);
    } else {
      throw RenderError(what + " takes no keyword argument '" + k + "'");
    }
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (given[i]) continue;
    // Defaults are evaluated at each call, in the new scope and from left to right, after all
    // passed arguments are bound. With parameters a and b=a, calling m(1) gives b the value 1. A
    // parameter with neither argument nor default becomes undefined, and the call itself goes on.
    scope->vars[params[i].name] = params[i].default_value
                                      ? r.eval(*params[i].default_value, scope)
                                      : Value::undefined("parameter '" + params[i].name + "' was not provided");
  }
  if (accept_varargs) {
    // With two parameters and four positional arguments, varargs holds the third and fourth. It is
    // an empty tuple when there are no extras, so the body can use it without a test.
    std::vector<Value> rest;
    for (std::size_t i = params.size(); i < args.args.size(); ++i) rest.push_back(args.args[i]);
    scope->vars["varargs"] = Value::tuple(std::move(rest));
  }
  if (accept_kwargs) scope->vars["kwargs"] = Value(std::move(extra_kw));
}

// A macro as a callable value. def_ is a plain pointer into the syntax tree, kept valid by
// module_. The closure is weak because the defining scope itself stores this object.
class MacroObject final : public Object {
 public:
  MacroObject(const Environment* env, std::shared_ptr<const Module> module, const Macro* def, std::weak_ptr<Scope> closure,
              bool autoescape)
      : env_(env), module_(std::move(module)), def_(def), closure_(std::move(closure)), autoescape_(autoescape) {}
  std::string type_name() const override { return "Macro"; }
  bool callable() const override { return true; }
  std::string str() const override { return "<Macro '" + def_->name + "'>"; }
  Value getattr(const std::string& n) const override {
    if (n == "name") return Value(def_->name);
    return Value::undefined();
  }
  Value call(const CallArgs& args) const override {
    // Must come before the depth guard, which needs t_state. It also lets a macro be called when
    // no render is active, with a state that lasts for this call.
    StateGuard state;
    DepthGuard depth(env_->settings().max_call_depth);
    // If the defining scope is gone, lock() gives null and the body sees its own variables and the
    // environment's globals, but none of its former neighbours.
    auto scope = std::make_shared<Scope>(closure_.lock());
    Renderer r(*env_, module_, autoescape_);
    // The uses_varargs and uses_kwargs flags decide whether surplus arguments are collected or
    // rejected.
    bind_params("macro '" + def_->name + "'", def_->params, args, def_->uses_varargs, def_->uses_kwargs, true, r,
                scope);
    // The macro returns its text as a value and writes nothing to the caller's output, so the
    // result can be stored, filtered or printed.
    std::string out;
    r.exec(def_->body, scope, out);
    return autoescape_ ? Value::safe_string(std::move(out)) : Value(std::move(out));
  }

 private:
  const Environment* env_;
  std::shared_ptr<const Module> module_;
  const Macro* def_;
  std::weak_ptr<Scope> closure_;
  bool autoescape_;
};

// caller() inside a macro invoked by {% call %}: renders the block body in
// the calling template's scope.
class CallerObject final : public Object {
 public:
  CallerObject(const Environment* env, std::shared_ptr<const Module> module, const CallBlock* def,
               std::weak_ptr<Scope> scope, bool autoescape)
      : env_(env), module_(std::move(module)), def_(def), scope_(std::move(scope)), autoescape_(autoescape) {}
  std::string type_name() const override { return "Macro"; }
  bool callable() const override { return true; }
  std::string str() const override { return "<Macro 'caller'>"; }
  Value call(const CallArgs& args) const override {
    StateGuard state;
    DepthGuard depth(env_->settings().max_call_depth);
    // The block's arguments live in a child of the calling scope: the body sees the caller's
    // variables, and its own assignments vanish when it ends.
    auto scope = std::make_shared<Scope>(scope_.lock());
    Renderer r(*env_, module_, autoescape_);
    // Surplus arguments are errors here, unlike in macros that use varargs or kwargs, and a block
    // body receives no caller of its own.
    bind_params("macro 'caller'", def_->params, args, false, false, false, r, scope);
    std::string out;
    r.exec(def_->body, scope, out);
    return autoescape_ ? Value::safe_string(std::move(out)) : Value(std::move(out));
  }

 private:
  const Environment* env_;
  std::shared_ptr<const Module> module_;  // the calling template
  const CallBlock* def_;
  std::weak_ptr<Scope> scope_;
  bool autoescape_;
};

// --- renderer -------------------------------------------------------------------

void Renderer::rethrow_located(int line) const {
  // The handlers are tried in order. A TemplateError passes unchanged, so as it climbs through
  // nested eval and exec calls it keeps the line of the innermost node that located it; other
  // standard exceptions gain this template's name and the given line.
  try {
    throw;
  } catch (const TemplateError&) {
    throw;
  } catch (const UndefinedUse& e) {
    throw UndefinedError(e.what(), name_, line);
  } catch (const std::exception& e) {
    throw TemplateError(e.what(), name_, line);
  }
}

ScopePtr Renderer::run_template(const Template& t, ScopePtr parent, std::string& out) {
  // A fresh scope takes the template's own assignments, so they do not reach the parent even when
  // the parent's variables are visible.
  auto root = std::make_shared<Scope>(std::move(parent));
  Renderer r(t.environment(), t.module(), t.autoescape());
  r.exec(t.module()->body, root, out);
  return root;
}

Value Renderer::lookup(const std::string& name, const Scope* scope) const {
  // The innermost scope wins, and globals come last, so a template may redefine a global's name. A
  // name bound to an undefined value also ends the search.
  for (; scope; scope = scope->parent.get()) {
    auto it = scope->vars.find(name);
    if (it != scope->vars.end()) return it->second;
  }
  auto g = env_.globals().find(name);
  if (g != env_.globals().end()) return g->second;
  // A missing name is no error by itself. The message travels with the value and is available if a
  // later operation rejects it.
  return Value::undefined("'" + name + "' is undefined");
}

void Renderer::output(const Value& v, std::string& out) const {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      // Undefined prints as nothing.
      return;
    case Value::Kind::String:
      if (autoescape_ && !v.is_safe()) out += ops::html_escape(v.as_string());
      else out += v.as_string();
      return;
    default:
      // Values that are not strings have no safe mark to test here, so with autoescape on their
      // text is escaped too.
      if (autoescape_) out += ops::html_escape(v.str());
      else out += v.str();
  }
}

void Renderer::exec(const Body& body, const ScopePtr& scope, std::string& out) {
  for (const auto& s : body) {
    try {
      exec_stmt(*s, scope, out);
      // Measured after each statement on the buffer in use, so one statement can overshoot before
      // the check sees it. Included templates share the includer's buffer and count towards it,
      // while macros and captured blocks are measured in their own. Zero means no limit.
      const std::size_t cap = env_.settings().max_output;
      if (cap && out.size() > cap) throw RenderError("output longer than " + std::to_string(cap) + " bytes");
    } catch (...) {
      rethrow_located(s->line);
    }
  }
}

void Renderer::assign(const Target& t, const Value& v, const ScopePtr& scope) {
  if (t.is_tuple) {
    // The value is expanded and its length compared before anything is bound, so a mismatch at
    // this level leaves the targets untouched.
    std::vector<Value> items = ops::iterate(v);
    if (items.size() != t.items.size()) {
      if (items.size() > t.items.size())
        throw RenderError("too many values to unpack (expected " + std::to_string(t.items.size()) + ")");
      throw RenderError("not enough values to unpack (expected " + std::to_string(t.items.size()) + ", got " +
                        std::to_string(items.size()) + ")");
    }
    // Recursion handles nested targets such as a, (b, c).
    for (std::size_t i = 0; i < items.size(); ++i) assign(t.items[i], items[i], scope);
    return;
  }
  if (!t.attr.empty()) {
    // The object is looked up through the whole scope chain and changed in place; no variable is
    // created in the current scope.
    Value ns = lookup(t.name, scope.get());
    if (!ns.is_object() || !ns.as_object()->setattr(t.attr, v))
      throw RenderError("cannot assign attribute on non-namespace object");
    return;
  }
  scope->vars[t.name] = v;
}

void Renderer::exec_stmt(const Stmt& s, const ScopePtr& scope, std::string& out) {
  switch (s.k) {
    case Stmt::K::Text:
      // Literal template text is written as it stands, without escaping.
      out += static_cast<const Text&>(s).text;
      return;
    case Stmt::K::Print:
      output(eval(*static_cast<const Print&>(s).expr, scope), out);
      return;
    case Stmt::K::If: {
      const auto& n = static_cast<const If&>(s);
      // The first true condition wins and later ones are not evaluated. The body runs in the
      // current scope, so what it sets remains visible after the if.
      for (const auto& [cond, body] : n.branches) {
        if (eval(*cond, scope).truthy()) return exec(body, scope, out);
      }
      return exec(n.otherwise, scope, out);
    }
    case Stmt::K::For:
      return exec_for(static_cast<const For&>(s), scope, out);
    case Stmt::K::Set: {
      const auto& n = static_cast<const Set&>(s);
      return assign(n.target, eval(*n.value, scope), scope);
    }
    case Stmt::K::SetBlock: {
      const auto& n = static_cast<const SetBlock&>(s);
      std::string buf;
      exec(n.body, scope, buf);
      Value v = wrap_text(std::move(buf));
      // The filter sees the finished text of the block, and its result, of whatever type, is what
      // gets assigned.
      if (n.filter) v = eval_filter(static_cast<const ast::Filter&>(*n.filter), scope, &v);
      return assign(n.target, v, scope);
    }
    case Stmt::K::Macro: {
      const auto& n = static_cast<const Macro&>(s);
      // Binding happens when execution reaches the definition, so a call placed earlier in the
      // template does not find the macro. Inside its body the macro finds itself through the
      // closure, which makes recursion work.
      scope->vars[n.name] = Value::object(
          std::make_shared<MacroObject>(&env_, module_, &n, std::weak_ptr<Scope>(scope), autoescape_));
      return;
    }
    case Stmt::K::CallBlock: {
      const auto& n = static_cast<const CallBlock&>(s);
      Value caller = Value::object(std::make_shared<CallerObject>(&env_, module_, &n, std::weak_ptr<Scope>(scope), autoescape_));
      // The macro's result goes through output() like a printed expression; under autoescape a
      // macro returns a safe string, which is not escaped again.
      return output(eval_call(*n.call, scope, &caller), out);
    }
    case Stmt::K::FilterBlock: {
      const auto& n = static_cast<const FilterBlock&>(s);
      std::string buf;
      exec(n.body, scope, buf);
      Value v = wrap_text(std::move(buf));
      return output(eval_filter(static_cast<const ast::Filter&>(*n.filter), scope, &v), out);
    }
    case Stmt::K::Include:
      return exec_include(static_cast<const Include&>(s), scope, out);
    case Stmt::K::Import: {
      const auto& n = static_cast<const Import&>(s);
      auto t = load(*n.name, scope, n.line, false);
      scope->vars[n.alias] = import_module(*t, scope, n.with_context);
      return;
    }
    case Stmt::K::FromImport: {
      const auto& n = static_cast<const FromImport&>(s);
      auto t = load(*n.name, scope, n.line, false);
      Value mod = import_module(*t, scope, n.with_context);
      for (const auto& [name, alias] : n.names) {
        // The cast relies on import_module() returning a TemplateModule.
        const Value* v = static_cast<const TemplateModule&>(*mod.as_object()).find(name);
        // A missing name does not stop the render: the alias is bound to an undefined value that
        // carries the explanation.
        scope->vars[alias] = v ? *v
                               : Value::undefined("the template '" + t->name() + "' (imported on line " +
                                                  std::to_string(n.line) + " in '" + name_ +
                                                  "') does not export the requested name '" + name + "'");
      }
      return;
    }
    case Stmt::K::With: {
      const auto& n = static_cast<const With&>(s);
      auto inner = std::make_shared<Scope>(scope);
      // Each expression is evaluated in the outer scope, so in a with block setting a=1 and b=a, b
      // takes the outer a, not 1.
      for (const auto& [target, expr] : n.assignments) assign(target, eval(*expr, scope), inner);
      return exec(n.body, inner, out);
    }
  }
}

void Renderer::exec_for(const For& f, const ScopePtr& scope, std::string& out) {
  Value seq = eval(*f.iter, scope);
  Value::ListPtr items = ops::iterate_shared(seq);
  // One scope serves all passes, so a variable set in one pass is still there in the next. It is
  // dropped after the loop.
  auto inner = std::make_shared<Scope>(scope);
  if (f.filter) {
    // Filtering is a separate pass before the body runs, so the loop counters describe the kept
    // items: filtering 1, 2, 3, 4 for even numbers gives a length of 2. During this pass loop
    // still refers to an enclosing loop, if there is one.
    auto kept = std::make_shared<std::vector<Value>>();
    for (const auto& item : *items) {
      assign(f.target, item, inner);
      if (eval(*f.filter, inner).truthy()) kept->push_back(item);
    }
    items = std::move(kept);
  }
  // The else part runs in the outer scope, so it does not see a target left over from filtering.
  // It covers both an empty sequence and one with every item filtered out.
  if (items->empty()) return exec(f.otherwise, scope, out);
  std::size_t depth0 = 0;
  // Nesting is found through the scope chain. The type check ignores a template variable that
  // merely happens to be called loop. Inside an outermost loop, whose depth0 is 0, this gives 1.
  if (Value outer = lookup("loop", scope.get()); outer.is_object() && outer.type_name() == "LoopContext")
    depth0 = static_cast<std::size_t>(outer.as_object()->getattr("depth0").as_int()) + 1;
  auto loop = std::make_shared<LoopObject>(items, depth0);
  Value loop_value = Value::object(loop);
  for (std::size_t i = 0; i < items->size(); ++i) {
    loop->index0 = i;
    assign(f.target, (*items)[i], inner);
    // Set again on each pass, after the target, so a body or target that rebinds loop cannot
    // disturb the next pass.
    inner->vars["loop"] = loop_value;
    exec(f.body, inner, out);
  }
}

std::shared_ptr<const Template> Renderer::load(const Expr& name_expr, const ScopePtr& scope, int line,
                                               bool ignore_missing) {
  Value which = eval(name_expr, scope);
  // A single name is treated as a list of one, so both forms share the fallback search below.
  std::vector<Value> names = which.is_list() ? which.as_list() : std::vector<Value>{which};
  std::string last;
  for (const auto& n : names) {
    // Names are checked as they are reached, so a wrong type after a template that was found goes
    // unnoticed.
    if (!n.is_string()) throw RenderError("template name must be a string, not " + n.type_name());
    try {
      return env_.get_template(n.as_string());
    } catch (const TemplateNotFound& e) {
      last = n.as_string();
      // Comparing addresses identifies the last element even when the same name occurs twice.
      // Earlier misses just move on to the next candidate, and exceptions other than
      // TemplateNotFound end the search.
      if (&n == &names.back()) {
        if (ignore_missing) return nullptr;
        throw TemplateNotFound(e.name(), e.message(), name_, line);
      }
    }
  }
  // Reached only for an empty list, since otherwise the last name either returns or throws.
  if (ignore_missing) return nullptr;
  throw TemplateNotFound(last, "no template name given", name_, line);
}

void Renderer::exec_include(const Include& inc, const ScopePtr& scope, std::string& out) {
  auto t = load(*inc.name, scope, inc.line, inc.ignore_missing);
  if (!t) return;
  DepthGuard depth(env_.settings().max_call_depth);
  // The included template writes straight into the current buffer. Without context it gets no
  // parent scope and sees just its own variables and the globals.
  run_template(*t, inc.with_context ? scope : nullptr, out);
}

Value Renderer::import_module(const Template& t, const ScopePtr& scope, bool with_context) {
  DepthGuard depth(env_.settings().max_call_depth);
  // An import runs the template for its definitions, and the text it prints is thrown away.
  std::string discard;
  ScopePtr root = run_template(t, with_context ? scope : nullptr, discard);
  // Exported macros hold this scope weakly. Without this entry it would die on return, and they
  // could no longer reach the other macros and variables of their template.
  t_state->modules.push_back(root);
  // Just the names set at the template's top level are exported, not those seen through the parent
  // scope, and a leading underscore keeps a name private.
  Dict exports;
  // Scope order is a hash order; exports are looked up by name only.
  for (const auto& [k, v] : root->vars)
    if (!k.empty() && k[0] != '_') exports.set(k, v);
  return Value::object(std::make_shared<TemplateModule>(t.name(), std::move(exports)));
}

Value Renderer::eval(const Expr& e, const ScopePtr& scope) {
  try {
    // Subexpressions mostly come back through eval(), so a failure is tagged with the line of the
    // nearest enclosing expression evaluated this way.
    return eval_inner(e, scope);
  } catch (...) {
    rethrow_located(e.line);
  }
}

CallArgs Renderer::eval_args(const Args& a, const ScopePtr& scope) {
  CallArgs out;
  out.args.reserve(a.args.size());
  for (const auto& x : a.args) out.args.push_back(eval(*x, scope));
  // Keywords stay a list of pairs, so a repeated name survives until bind_params() rejects it.
  for (const auto& [k, x] : a.kwargs) out.kwargs.emplace_back(k, eval(*x, scope));
  return out;
}

Value call_value(const Value& f, const CallArgs& args) {
  if (f.is_undefined()) ops::fail_undefined(f);
  if (!f.is_callable()) throw RenderError("'" + f.type_name() + "' object is not callable");
  return f.as_object()->call(args);
}

Value Renderer::eval_call(const Call& c, const ScopePtr& scope, const Value* caller) {
  Value fn;
  // Method calls are handled apart because strings, lists and other plain values have built-in
  // methods that are not attributes. The object is evaluated once, and before the arguments.
  if (c.callee->k == Expr::K::GetAttr) {
    const auto& ga = static_cast<const GetAttr&>(*c.callee);
    Value obj = eval(*ga.obj, scope);
    if (obj.is_undefined()) ops::fail_undefined(obj);
    CallArgs args = eval_args(c.args, scope);
    if (caller) args.kwargs.emplace_back("caller", *caller);
    Value result;
    // When the built-in table does not handle the name, the attribute itself is fetched and
    // called.
    if (!obj.is_object() && methods::call(obj, ga.attr, args, result)) return result;
    return call_value(ops::getattr(obj, ga.attr), args);
  }
  fn = eval(*c.callee, scope);
  CallArgs args = eval_args(c.args, scope);
  if (caller) args.kwargs.emplace_back("caller", *caller);
  return call_value(fn, args);
}

Value Renderer::eval_filter(const ast::Filter& f, const ScopePtr& scope, const Value* block_input) {
  Value input;
  if (f.input) {
    // An inner filter is called directly, not through eval(), so that block_input travels down to
    // the start of the chain. Its result then feeds the next filter outwards.
    input = f.input->k == Expr::K::Filter ? eval_filter(static_cast<const ast::Filter&>(*f.input), scope, block_input)
                                          : eval(*f.input, scope);
  } else if (block_input) {
    input = *block_input;
  }
  auto it = env_.filters().find(f.name);
  if (it == env_.filters().end()) throw RenderError("No filter named '" + f.name + "' found.");
  CallArgs args = eval_args(f.args, scope);
  return it->second(input, args);
}

Value Renderer::eval_test(const ast::Test& t, const ScopePtr& scope) {
  Value input = eval(*t.input, scope);
  auto it = env_.tests().find(t.name);
  if (it == env_.tests().end()) throw RenderError("No test named '" + t.name + "' found.");
  CallArgs args = eval_args(t.args, scope);
  bool r = it->second(input, args);
  return Value(t.negated ? !r : r);
}

Value Renderer::eval_compare(const Compare& c, const ScopePtr& scope) {
  Value left = eval(*c.first, scope);
  // A chained comparison is true when each neighbouring pair is. For 1 < 5 > 3 the code tests 1 <
  // 5, then 5 > 3. Each operand is evaluated at most once, and in 3 < 2 < x the x is not reached.
  for (const auto& [op, expr] : c.rest) {
    Value right = eval(*expr, scope);
    bool ok = false;
    switch (op) {
      case Compare::Op::Eq: ok = left.equals(right); break;
      case Compare::Op::Ne: ok = !left.equals(right); break;
      // The operands swap places: the right side is the container.
      case Compare::Op::In: ok = ops::contains(right, left); break;
      case Compare::Op::NotIn: ok = !ops::contains(right, left); break;
      case Compare::Op::Lt: ok = ops::compare(left, right, "<") == -1; break;
      // Testing for the accepted results, rather than ruling out 1, means a result other than -1,
      // 0 or 1 makes all four orderings false.
      case Compare::Op::Le: { int r = ops::compare(left, right, "<="); ok = r == -1 || r == 0; break; }
      case Compare::Op::Gt: ok = ops::compare(left, right, ">") == 1; break;
      case Compare::Op::Ge: { int r = ops::compare(left, right, ">="); ok = r == 1 || r == 0; break; }
    }
    if (!ok) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

Value Renderer::eval_inner(const Expr& e, const ScopePtr& scope) {
  switch (e.k) {
    case Expr::K::Literal:
      return static_cast<const Literal&>(e).value;
    case Expr::K::Name:
      return lookup(static_cast<const Name&>(e).name, scope.get());
    case Expr::K::List:
    case Expr::K::Tuple: {
      const auto& n = static_cast<const Seq&>(e);
      std::vector<Value> items;
      items.reserve(n.items.size());
      for (const auto& x : n.items) items.push_back(eval(*x, scope));
      return e.k == Expr::K::Tuple ? Value::tuple(std::move(items)) : Value(std::move(items));
    }
    case Expr::K::Dict: {
      const auto& n = static_cast<const DictLit&>(e);
      Dict d;
      for (const auto& [k, v] : n.items) {
        Value key = eval(*k, scope);
        // Dictionary keys are strings, so a key of another type is stored under its text form.
        d.set(key.is_string() ? key.as_string() : key.str(), eval(*v, scope));
      }
      return Value(std::move(d));
    }
    case Expr::K::GetAttr: {
      const auto& n = static_cast<const GetAttr&>(e);
      return ops::getattr(eval(*n.obj, scope), n.attr);
    }
    case Expr::K::GetItem: {
      const auto& n = static_cast<const GetItem&>(e);
      Value obj = eval(*n.obj, scope);
      return ops::getitem(obj, eval(*n.index, scope));
    }
    case Expr::K::Slice: {
      const auto& n = static_cast<const Slice&>(e);
      Value obj = eval(*n.obj, scope);
      // An omitted bound is passed as none, leaving ops::slice() to choose the end that suits the
      // step.
      Value a = n.start ? eval(*n.start, scope) : Value::none();
      Value b = n.stop ? eval(*n.stop, scope) : Value::none();
      Value c = n.step ? eval(*n.step, scope) : Value::none();
      return ops::slice(obj, a, b, c);
    }
    case Expr::K::Call:
      return eval_call(static_cast<const Call&>(e), scope, nullptr);
    case Expr::K::Filter:
      return eval_filter(static_cast<const ast::Filter&>(e), scope, nullptr);
    case Expr::K::Test:
      return eval_test(static_cast<const ast::Test&>(e), scope);
    case Expr::K::Unary: {
      const auto& n = static_cast<const Unary&>(e);
      Value v = eval(*n.operand, scope);
      if (n.op == '!') return Value(!v.truthy());
      if (n.op == '-') return ops::negate(v);
      // Unary plus checks its operand explicitly, since it has no arithmetic of its own that would
      // reject a wrong type.
      if (v.is_undefined()) ops::fail_undefined(v);
      if (!v.is_number()) throw RenderError("bad operand type for unary +: '" + v.type_name() + "'");
      // A boolean becomes an integer, so +true gives 1.
      return v.is_bool() ? Value(static_cast<long long>(v.as_bool())) : v;
    }
    case Expr::K::Binary: {
      const auto& n = static_cast<const Binary&>(e);
      Value left = eval(*n.left, scope);
      switch (n.op) {
        case Binary::Op::And:
          // The result is one of the operands, not a boolean, and the right side is evaluated only
          // if the left does not decide. So name or 'guest' gives the name when it is truthy.
          return left.truthy() ? eval(*n.right, scope) : left;
        case Binary::Op::Or:
          return left.truthy() ? left : eval(*n.right, scope);
        case Binary::Op::Concat: {
          Value right = eval(*n.right, scope);
          if (!autoescape_) return Value(left.str() + right.str());
          // In an escaping template the joined text is markup: each plain
          // part is escaped once here, safe parts are kept.
          auto part = [](const Value& v) { return v.is_safe() ? v.as_string() : ops::html_escape(v.str()); };
          return Value::safe_string(part(left) + part(right));
        }
        default:
          break;
      }
      Value right = eval(*n.right, scope);
      // Indexed by the operator's enum value, so the arithmetic operators must be numbered 0 to 6
      // in exactly this order. The cases above have already returned for the other operators.
      static const ops::Arith map[] = {ops::Arith::Add, ops::Arith::Sub, ops::Arith::Mul, ops::Arith::Div,
                                       ops::Arith::FloorDiv, ops::Arith::Mod, ops::Arith::Pow};
      return ops::arith(map[static_cast<int>(n.op)], left, right);
    }
    case Expr::K::Compare:
      return eval_compare(static_cast<const Compare&>(e), scope);
    case Expr::K::Cond: {
      const auto& n = static_cast<const Cond&>(e);
      if (eval(*n.test, scope).truthy()) return eval(*n.then, scope);
      // Without an else part the result is undefined, which prints as nothing.
      return n.otherwise ? eval(*n.otherwise, scope) : Value::undefined();
    }
  }
  return Value::undefined();
}

}  // namespace

// --- templates -------------------------------------------------------------------

Template::Template(const Environment* env, std::shared_ptr<const ast::Module> module, bool autoescape)
    : env_(env), module_(std::move(module)), autoescape_(autoescape) {}

std::string Template::render(const Value& context) const {
  // Declared first so that it is destroyed last: namespaces are emptied after the scopes of this
  // render have been released.
  StateGuard state;
  // The context gets a scope of its own above the template's root, so a template that sets a name
  // hides the passed variable and does not overwrite it. A context that is not a dictionary
  // supplies no variables.
  auto vars = std::make_shared<Scope>();
  if (context.is_dict())
    for (const auto& [k, v] : context.as_dict().items()) vars->vars[k] = v;
  std::string out;
  Renderer::run_template(*this, vars, out);
  return out;
}

std::string Template::render(const nlohmann::ordered_json& context) const {
  Value ctx;
  try {
    ctx = Value::from_json(context);
  } catch (const std::exception& e) {
    // Conversion fails before any statement runs, so there is no template line to report and 0 is
    // given.
    throw TemplateError(e.what(), name(), 0);
  }
  return render(ctx);
}

std::string Template::render(std::initializer_list<std::pair<const std::string, Value>> vars) const {
  Dict d;
  for (const auto& [k, v] : vars) d.set(k, v);
  return render(Value(std::move(d)));
}

void add_builtin_globals(Environment::Globals& g) {
  g["range"] = Value::function("range", [](const CallArgs& a) -> Value {
    long long start = 0, stop = 0, step = 1;
    // Booleans count as 0 and 1; an undefined argument is reported as such, not as a wrong type.
    auto num = [](const Value& v) {
      if (v.is_undefined()) ops::fail_undefined(v);
      if (!v.is_int() && !v.is_bool()) throw RenderError("'" + v.type_name() + "' object cannot be interpreted as an integer");
      return v.is_bool() ? static_cast<long long>(v.as_bool()) : v.as_int();
    };
    if (a.args.size() == 1) {
      stop = num(a.args[0]);
    } else if (a.args.size() == 2 || a.args.size() == 3) {
      start = num(a.args[0]);
      stop = num(a.args[1]);
      if (a.args.size() == 3) step = num(a.args[2]);
    } else {
      throw RenderError("range expected 1 to 3 arguments, got " + std::to_string(a.args.size()));
    }
    if (step == 0) throw RenderError("range() arg 3 must not be zero");
    // The count in unsigned arithmetic, where no distance between two
    // 64-bit integers overflows; no element steps past the last one.
    using U = unsigned long long;
    U count = 0;
    // The distance less one, divided by the step, plus one, rounds up. For range(0, 10, 3) that is
    // 9 / 3 + 1 = 4, giving 0, 3, 6, 9. The start < stop test keeps the subtraction from wrapping,
    // and an empty range leaves count at 0.
    if (step > 0 && start < stop) count = (U(stop) - U(start) - 1) / U(step) + 1;
    // For range(5, 0, -2), 4 / 2 + 1 = 3 gives 5, 3, 1. Subtracting the step from an unsigned zero
    // yields its size even for the lowest 64-bit value, which has no positive signed counterpart.
    if (step < 0 && start > stop) count = (U(start) - U(stop) - 1) / (U(0) - U(step)) + 1;
    // A range is materialised; refuse sizes that would exhaust memory.
    if (count > 10'000'000) throw RenderError("range too big");
    std::vector<Value> out;
    out.reserve(count);
    // Negative steps work through unsigned wraparound: with start 5 and step -2, k = 2 comes back
    // to 1 after the conversion.
    for (U k = 0; k < count; ++k) out.emplace_back(static_cast<long long>(U(start) + k * U(step)));
    return Value(std::move(out));
  });
  g["dict"] = Value::function("dict", [](const CallArgs& a) -> Value {
    Dict d;
    if (!a.args.empty() && a.args[0].is_dict())
      for (const auto& [k, v] : a.args[0].as_dict().items()) d.set(k, v);
    // Keywords are applied after the entries copied from the first argument. A first argument that
    // is not a dictionary is ignored.
    for (const auto& [k, v] : a.kwargs) d.set(k, v);
    return Value(std::move(d));
  });
  g["namespace"] = Value::function("namespace", [](const CallArgs& a) -> Value {
    auto ns = std::make_shared<Namespace>();
    // Registered before any attribute is set, and weakly, so the list does not prolong its life.
    // Outside a render there is no state to register with.
    if (t_state) t_state->namespaces.push_back(ns);
    if (!a.args.empty() && a.args[0].is_dict())
      for (const auto& [k, v] : a.args[0].as_dict().items()) ns->setattr(k, v);
    for (const auto& [k, v] : a.kwargs) ns->setattr(k, v);
    return Value::object(ns);
  });
}

}  // namespace tessaro::jinja
