/*
 * Turns template text into a syntax tree by recursive descent over a token list that is complete
 * before parsing starts. Control enters at parse(), which tokenizes and runs one Parser;
 * parse_body() walks text, prints and tags, the statement parsers call it again for nested bodies,
 * and they call the expression parsers for what stands inside a tag. The expression parsers form a
 * ladder, each calling the next tighter-binding level, so precedence lies in the call order. They
 * share one cursor, one nesting counter and a stack of notes about the macros being parsed. A
 * syntax error throws, and nothing here catches it, so no partial tree is returned.
 */
#include "jinja/parser.h"

#include <initializer_list>

#include "jinja/errors.h"

namespace tessaro::jinja {

namespace {

using namespace ast;

// Nesting beyond this is refused, so that neither the parser nor the
// evaluator can run out of stack on a hostile template.
constexpr int kMaxNesting = 200;
// Longest chain of operators, lookups or filters in one expression; a chain
// becomes a left-deep tree, so this bounds its depth as well.
constexpr int kMaxChain = 500;

// Serves for one run(): the cursor is not reset, so a second call would start at the end of the
// tokens.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const std::string& name) : toks_(std::move(tokens)), name_(name) {}

  // An empty stop list means that only the end of the template finishes the outermost body, so a
  // stray "endif" there reaches parse_statement() and is an unknown tag.
  std::shared_ptr<const Module> run() {
    auto m = std::make_shared<Module>();
    m->name = name_;
    m->body = parse_body({});
    return m;
  }

 private:
  // --- token helpers -------------------------------------------------------
  const Token& cur() const { return toks_[pos_]; }
  // Looking ahead past the end gives the last token, so callers need no bounds check. Like cur(),
  // it needs a list with at least one token.
  const Token& peek(std::size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  // Stays on the last token instead of running off the list, so cur() is valid after any number of
  // calls.
  void next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  // The type is compared as well as the text, so a string literal holding "|" is not mistaken for
  // an operator. The same holds for is_name() and quoted words.
  bool is_op(const char* op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(const char* n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(const char* n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }

  // Reports the line of the current token, so where the cursor stands when this is called decides
  // which line the user sees.
  [[noreturn]] void fail(const std::string& msg) const { throw TemplateSyntaxError(msg, name_, cur().line); }

  // Gives a fixed phrase where the token's own text would not help in a message; names, operators
  // and the remaining kinds are quoted.
  std::string describe(const Token& t) const {
    switch (t.type) {
      case Tok::Eof: return "end of template";
      case Tok::VarEnd: return "end of print statement";
      case Tok::BlockEnd: return "end of statement block";
      case Tok::Text: return "template data";
      case Tok::String: return "string";
      case Tok::Int: return "integer";
      case Tok::Float: return "float";
      default: return "'" + t.text + "'";
    }
  }
  void expect_op(const char* op) {
    if (!skip_op(op)) fail(std::string("expected '") + op + "', got " + describe(cur()));
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) fail("expected a name, got " + describe(cur()));
    std::string n = cur().text;
    next();
    return n;
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd) fail("expected end of statement block, got " + describe(cur()));
    next();
  }

  // Each loop keeps its own counter n, and the 501st call throws. Loops that call this before
  // looking for an operator also count their last, empty pass, so they take at most 499 links,
  // while those that test for the operator first take 500.
  void grow(int& n) const {
    if (++n > kMaxChain) fail("expression too long");
  }

  // Counts live recursion for as long as it is in scope. Bodies, expressions, unary operands and
  // "not" share the one counter, so a construct can cost several levels: in a top-level print,
  // each "(" adds two (expression and unary). The innermost name of 98 nested parentheses sits at
  // level 3 + 2 * 98 = 199, and a 99th pair goes beyond 200.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      // When this throws, the destructor does not run and the count stays raised, which has no
      // effect because the exception ends the parse.
      if (++p.depth_ > kMaxNesting) p.fail("template nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  // --- statements ----------------------------------------------------------
  // Parses until a block tag whose name is in `stops` (left unconsumed, at its
  // name) or the end of the template (an error when stops is not empty).
  Body parse_body(std::initializer_list<const char*> stops) {
    DepthGuard guard(*this);
    Body body;
    for (;;) {
      const Token& t = cur();
      if (t.type == Tok::Eof) {
        if (stops.size() == 0) return body;
        std::string want;
        // For the stops of an "if" this builds: 'elif' or 'else' or 'endif'.
        for (const char* s : stops) want += (want.empty() ? "'" : " or '") + std::string(s) + "'";
        fail("unexpected end of template, expected " + want);
      }
      if (t.type == Tok::Text) {
        body.push_back(std::make_unique<Text>(t.text, t.line));
        next();
      } else if (t.type == Tok::VarBegin) {
        // Taken before the cursor moves, so that the node carries the line where the print starts
        // even if its expression spans several lines.
        int line = t.line;
        next();
        auto e = parse_tuple(true);
        if (cur().type != Tok::VarEnd) fail("expected end of print statement, got " + describe(cur()));
        next();
        body.push_back(std::make_unique<Print>(std::move(e), line));
      } else if (t.type == Tok::BlockBegin) {
        next();
        // Stops are checked before parse_statement(), which does not know words such as "else" or
        // "endfor". A closing tag that belongs to an outer block is therefore refused as an
        // unknown tag, as with "endif" inside an open "for".
        if (cur().type == Tok::Name) {
          for (const char* s : stops)
            if (cur().text == s) return body;
        }
        body.push_back(parse_statement());
      } else {
        fail("unexpected " + describe(t));
      }
    }
  }

  // At the end tag's name: consume "endX [name] %}".
  void end_tag(const char* name) {
    if (!skip_name(name)) fail(std::string("expected '") + name + "'");
    if (cur().type == Tok::Name) next();  // {% endmacro name %}
    expect_block_end();
  }

  StmtPtr parse_statement() {
    if (cur().type != Tok::Name) fail("expected a statement name, got " + describe(cur()));
    const std::string word = cur().text;
    int line = cur().line;
    next();
    if (word == "if") return parse_if(line);
    if (word == "for") return parse_for(line);
    if (word == "set") return parse_set(line);
    if (word == "macro") return parse_macro(line);
    if (word == "call") return parse_call_block(line);
    if (word == "filter") return parse_filter_block(line);
    if (word == "include") return parse_include(line);
    if (word == "import") return parse_import(line);
    if (word == "from") return parse_from(line);
    if (word == "with") return parse_with(line);
    // Steps back onto the tag's name, so that fail() reports its line and not that of the token
    // after it.
    pos_ -= 1;
    fail("unknown tag '" + word + "'");
  }

  // Each pass reads one condition and its body. The body stops at "elif", "else" or "endif";
  // "elif" starts another pass. After "else" only "endif" is a stop, so a second "else" or a late
  // "elif" is an unknown tag.
  StmtPtr parse_if(int line) {
    auto node = std::make_unique<If>(line);
    for (;;) {
      auto cond = parse_tuple(true);
      expect_block_end();
      Body body = parse_body({"elif", "else", "endif"});
      node->branches.emplace_back(std::move(cond), std::move(body));
      if (skip_name("elif")) continue;
      if (skip_name("else")) {
        expect_block_end();
        node->otherwise = parse_body({"endif"});
      }
      end_tag("endif");
      return node;
    }
  }

  StmtPtr parse_for(int line) {
    auto node = std::make_unique<For>(line);
    node->target = parse_target(false);
    if (!skip_name("in")) fail("expected 'in', got " + describe(cur()));
    // Inline conditions are turned off here, since otherwise "x in xs if x.ok" would read the "if"
    // as part of the iterable and leave no loop filter for the next line.
    node->iter = parse_tuple(false);
    if (skip_name("if")) node->filter = parse_expression(true);
    if (is_name("recursive")) fail("recursive loops are not supported");
    expect_block_end();
    node->body = parse_body({"else", "endfor"});
    if (skip_name("else")) {
      expect_block_end();
      node->otherwise = parse_body({"endfor"});
    }
    end_tag("endfor");
    return node;
  }

  Target parse_one_target(bool allow_attr) {
    Target t;
    t.name = expect_name();
    if (allow_attr && skip_op(".")) t.attr = expect_name();
    return t;
  }

  // A comma makes the target a tuple even with one name: "(a,)" gives a tuple of one item, while
  // "(a)" is just a. Dotted names are accepted for the first item at most, and only when
  // allow_attr is set.
  Target parse_target(bool allow_attr) {
    bool paren = skip_op("(");
    Target first = parse_one_target(allow_attr);
    if (!is_op(",")) {
      if (paren) expect_op(")");
      return first;
    }
    Target tup;
    tup.is_tuple = true;
    tup.items.push_back(std::move(first));
    while (skip_op(",")) {
      // Lets a trailing comma stand before ")" or "=".
      if (cur().type != Tok::Name) break;
      tup.items.push_back(parse_one_target(false));
    }
    if (paren) expect_op(")");
    return tup;
  }

  // The "=" after the target decides the form: with it, the value is an expression and "a = 1, 2"
  // stores a tuple; without it, the value is the body up to "endset", optionally with filters as
  // in "x | upper".
  StmtPtr parse_set(int line) {
    Target target = parse_target(true);
    if (skip_op("=")) {
      auto node = std::make_unique<Set>(line);
      node->target = std::move(target);
      node->value = parse_tuple(true);
      expect_block_end();
      return node;
    }
    auto node = std::make_unique<SetBlock>(line);
    if (target.is_tuple || !target.attr.empty()) fail("a block assignment needs a plain name");
    node->target = std::move(target);
    // There is no expression to filter yet, so the innermost filter of the chain keeps a null
    // input.
    if (is_op("|")) node->filter = parse_filter_chain(nullptr);
    expect_block_end();
    node->body = parse_body({"endset"});
    end_tag("endset");
    return node;
  }

  std::vector<Param> parse_params() {
    std::vector<Param> params;
    expect_op("(");
    while (!is_op(")")) {
      if (!params.empty()) expect_op(",");
      // Reached after a comma, so "(a, b,)" is accepted; "(,)" is not, because the first pass
      // expects a name.
      if (is_op(")")) break;
      Param p;
      p.name = expect_name();
      if (skip_op("=")) p.default_value = parse_expression(true);
      params.push_back(std::move(p));
    }
    expect_op(")");
    return params;
  }

  StmtPtr parse_macro(int line) {
    auto node = std::make_unique<Macro>(line);
    node->name = expect_name();
    node->params = parse_params();
    expect_block_end();
    // Pushed after the parameters are parsed, so names used in default values are not counted for
    // this macro. A nested macro pushes and pops its own entry, which leaves back() as this
    // macro's entry once the body is done.
    macro_names_.emplace_back();
    node->body = parse_body({"endmacro"});
    node->uses_caller = macro_names_.back().caller;
    node->uses_varargs = macro_names_.back().varargs;
    node->uses_kwargs = macro_names_.back().kwargs;
    macro_names_.pop_back();
    end_tag("endmacro");
    return node;
  }

  // The optional parameter list comes before the callee, as in "call(x) f()". No entry is pushed
  // on macro_names_, so a "caller" named in this body counts for the enclosing macro.
  StmtPtr parse_call_block(int line) {
    auto node = std::make_unique<CallBlock>(line);
    if (is_op("(")) node->params = parse_params();
    ExprPtr e = parse_expression(true);
    if (e->k != Expr::K::Call) fail("expected a call after 'call'");
    // The check of k makes this cast valid; ownership passes straight from e to the node. An
    // expression such as "f()|upper" has a Filter at its top and is refused above.
    node->call.reset(static_cast<Call*>(e.release()));
    expect_block_end();
    node->body = parse_body({"endcall"});
    end_tag("endcall");
    return node;
  }

  StmtPtr parse_filter_block(int line) {
    auto node = std::make_unique<FilterBlock>(line);
    node->filter = parse_filter_chain(nullptr, true);
    expect_block_end();
    node->body = parse_body({"endfilter"});
    end_tag("endfilter");
    return node;
  }

  // "with context" / "without context"; returns the default when absent.
  bool parse_context_modifier(bool dflt) {
    // Both words are needed: a lone "with" is left in place, and the caller's expect_block_end()
    // then rejects it.
    if ((is_name("with") || is_name("without")) && peek().type == Tok::Name && peek().text == "context") {
      bool with = is_name("with");
      next();
      next();
      return with;
    }
    return dflt;
  }

  // The modifiers have a fixed order, "ignore missing" before "with context"; the reverse fails at
  // the end of the tag. Includes get the context by default, imports do not.
  StmtPtr parse_include(int line) {
    auto node = std::make_unique<Include>(line);
    node->name = parse_expression(true);
    if (is_name("ignore") && peek().type == Tok::Name && peek().text == "missing") {
      next();
      next();
      node->ignore_missing = true;
    }
    node->with_context = parse_context_modifier(true);
    expect_block_end();
    return node;
  }

  StmtPtr parse_import(int line) {
    auto node = std::make_unique<Import>(line);
    node->name = parse_expression(true);
    if (!skip_name("as")) fail("expected 'as', got " + describe(cur()));
    node->alias = expect_name();
    node->with_context = parse_context_modifier(false);
    expect_block_end();
    return node;
  }

  StmtPtr parse_from(int line) {
    auto node = std::make_unique<FromImport>(line);
    node->name = parse_expression(true);
    if (!skip_name("import")) fail("expected 'import', got " + describe(cur()));
    for (;;) {
      // Tested before reading a name, so that in "import a, with context" the words after the
      // trailing comma are not taken as a name to import.
      if ((is_name("with") || is_name("without")) && peek().type == Tok::Name && peek().text == "context") break;
      if (cur().type != Tok::Name) break;
      std::string n = expect_name();
      // Applies to the imported name, not to the alias chosen after "as".
      if (!n.empty() && n[0] == '_') fail("names starting with an underscore cannot be imported");
      std::string alias = n;
      if (skip_name("as")) alias = expect_name();
      node->names.emplace_back(n, alias);
      if (!skip_op(",")) break;
    }
    if (node->names.empty()) fail("expected a name to import");
    node->with_context = parse_context_modifier(false);
    expect_block_end();
    return node;
  }

  // Assignments are separated by commas, so each value is a single expression, and a tuple value
  // needs parentheses. The list may be empty, but a trailing comma is an error because a target
  // must follow it.
  StmtPtr parse_with(int line) {
    auto node = std::make_unique<With>(line);
    while (cur().type != Tok::BlockEnd) {
      if (!node->assignments.empty()) expect_op(",");
      Target t = parse_target(false);
      expect_op("=");
      node->assignments.emplace_back(std::move(t), parse_expression(true));
    }
    expect_block_end();
    node->body = parse_body({"endwith"});
    end_tag("endwith");
    return node;
  }

  // --- expressions ---------------------------------------------------------
  // expr, expr, ... as a tuple; a single expression stands for itself.
  ExprPtr parse_tuple(bool with_cond) {
    int line = cur().line;
    ExprPtr first = parse_expression(with_cond);
    if (!is_op(",")) return first;
    auto tup = std::make_unique<Seq>(Expr::K::Tuple, line);
    tup->items.push_back(std::move(first));
    while (skip_op(",")) {
      if (ends_tuple()) break;
      tup->items.push_back(parse_expression(with_cond));
    }
    return tup;
  }
  // Tells whether a comma just read was a trailing one. "if" is included so that a loop such as "x
  // in 1, 2, if x" still reaches its filter.
  bool ends_tuple() const {
    const Token& t = cur();
    return t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof ||
           (t.type == Tok::Op && (t.text == ")" || t.text == "]" || t.text == "}")) ||
           (t.type == Tok::Name && (t.text == "if" || t.text == "in"));
  }

  // Inline conditions bind loosest. The part after "else" is parsed by recursion and takes all
  // that follows, so "a if b else c if d else e" groups as "a if b else (c if d else e)". The loop
  // comes round again only when there was no "else", in which case otherwise stays null.
  ExprPtr parse_expression(bool with_cond) {
    DepthGuard guard(*this);
    int line = cur().line;
    ExprPtr e = parse_or();
    if (!with_cond) return e;
    int n = 0;
    while (is_name("if")) {
      grow(n);
      next();
      auto c = std::make_unique<Cond>(line);
      c->then = std::move(e);
      c->test = parse_or();
      if (skip_name("else")) c->otherwise = parse_expression(true);
      e = std::move(c);
    }
    return e;
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    int n = 0;
    while (is_name("or")) {
      grow(n);
      int line = cur().line;
      next();
      left = std::make_unique<Binary>(Binary::Op::Or, std::move(left), parse_and(), line);
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    int n = 0;
    while (is_name("and")) {
      grow(n);
      int line = cur().line;
      next();
      left = std::make_unique<Binary>(Binary::Op::And, std::move(left), parse_not(), line);
    }
    return left;
  }

  // Sits above comparisons, so "not a == b" negates the whole comparison. The guard is taken only
  // when a "not" is present, as that is where this function calls itself.
  ExprPtr parse_not() {
    if (is_name("not")) {
      DepthGuard guard(*this);
      int line = cur().line;
      next();
      return std::make_unique<Unary>('!', parse_not(), line);
    }
    return parse_compare();
  }

  // Collects a chain into one node instead of nesting: "a < b < c" becomes first = a and rest =
  // (<, b), (<, c). Without an operator the operand is returned as it is.
  ExprPtr parse_compare() {
    int line = cur().line;
    ExprPtr first = parse_math1();
    std::unique_ptr<Compare> cmp;
    int n = 0;
    for (;;) {
      grow(n);
      Compare::Op op;
      if (cur().type == Tok::Op && cur().text == "==") op = Compare::Op::Eq;
      else if (cur().type == Tok::Op && cur().text == "!=") op = Compare::Op::Ne;
      else if (cur().type == Tok::Op && cur().text == "<") op = Compare::Op::Lt;
      else if (cur().type == Tok::Op && cur().text == "<=") op = Compare::Op::Le;
      else if (cur().type == Tok::Op && cur().text == ">") op = Compare::Op::Gt;
      else if (cur().type == Tok::Op && cur().text == ">=") op = Compare::Op::Ge;
      else if (is_name("in")) op = Compare::Op::In;
      else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        // Consumes "not"; the shared next() below then consumes "in".
        next();
        op = Compare::Op::NotIn;
      } else {
        break;
      }
      next();
      if (!cmp) {
        cmp = std::make_unique<Compare>(line);
        cmp->first = std::move(first);
      }
      cmp->rest.emplace_back(op, parse_math1());
    }
    // Must be tested before first is returned, since first has been moved into cmp by then.
    if (cmp) return cmp;
    return first;
  }

  // Groups to the left, so "1 - 2 - 3" is (1 - 2) - 3. Operands come from parse_concat(), so "~"
  // binds tighter than "+": "a ~ b + c" is (a ~ b) + c.
  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    int n = 0;
    while (is_op("+") || is_op("-")) {
      grow(n);
      auto op = is_op("+") ? Binary::Op::Add : Binary::Op::Sub;
      int line = cur().line;
      next();
      left = std::make_unique<Binary>(op, std::move(left), parse_concat(), line);
    }
    return left;
  }

  ExprPtr parse_concat() {
    ExprPtr left = parse_math2();
    int n = 0;
    while (is_op("~")) {
      grow(n);
      int line = cur().line;
      next();
      left = std::make_unique<Binary>(Binary::Op::Concat, std::move(left), parse_math2(), line);
    }
    return left;
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    int n = 0;
    for (;;) {
      grow(n);
      Binary::Op op;
      if (is_op("*")) op = Binary::Op::Mul;
      else if (is_op("/")) op = Binary::Op::Div;
      else if (is_op("//")) op = Binary::Op::FloorDiv;
      else if (is_op("%")) op = Binary::Op::Mod;
      else break;
      int line = cur().line;
      next();
      left = std::make_unique<Binary>(op, std::move(left), parse_pow(), line);
    }
    return left;
  }

  // Groups to the left, unlike Python: "2 ** 3 ** 2" is (2 ** 3) ** 2, which is 64 and not 512. A
  // sign belongs to the operand, so "-2 ** 2" is (-2) ** 2.
  ExprPtr parse_pow() {
    ExprPtr left = parse_unary(true);
    int n = 0;
    while (is_op("**")) {
      grow(n);
      int line = cur().line;
      next();
      left = std::make_unique<Binary>(Binary::Op::Pow, std::move(left), parse_unary(true), line);
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    DepthGuard guard(*this);
    int line = cur().line;
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      char op = cur().text[0];
      next();
      // Filters are held back from the operand so that they apply to the signed value: "-x|abs"
      // filters -x. Lookups and calls bind tighter than the sign, so "-a.b" negates a.b.
      node = std::make_unique<Unary>(op, parse_unary(false), line);
    } else {
      node = parse_postfix(parse_primary());
    }
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  // The true, false and none spellings become literals before note_name() sees them. A token that
  // starts no expression is not consumed, so the error names it and its line.
  ExprPtr parse_primary() {
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        std::string n = t.text;
        next();
        if (n == "true" || n == "True") return std::make_unique<Literal>(Value(true), line);
        if (n == "false" || n == "False") return std::make_unique<Literal>(Value(false), line);
        if (n == "none" || n == "None") return std::make_unique<Literal>(Value::none(), line);
        note_name(n);
        return std::make_unique<Name>(std::move(n), line);
      }
      case Tok::String: {
        std::string s = t.text;
        next();
        while (cur().type == Tok::String) {  // adjacent literals join
          s += cur().text;
          next();
        }
        return std::make_unique<Literal>(Value(std::move(s)), line);
      }
      case Tok::Int: {
        long long v = t.ival;
        next();
        return std::make_unique<Literal>(Value(v), line);
      }
      case Tok::Float: {
        double v = t.fval;
        next();
        return std::make_unique<Literal>(Value(v), line);
      }
      case Tok::Op:
        if (t.text == "(") return parse_paren();
        if (t.text == "[") return parse_list();
        if (t.text == "{") return parse_dict();
        break;
      default:
        break;
    }
    fail("unexpected " + describe(t));
  }

  // "()" is an empty tuple, "(a)" is a itself with no node of its own, and "(a,)" is a tuple of
  // one.
  ExprPtr parse_paren() {
    int line = cur().line;
    next();
    if (skip_op(")")) return std::make_unique<Seq>(Expr::K::Tuple, line);
    ExprPtr first = parse_expression(true);
    if (skip_op(")")) return first;
    auto tup = std::make_unique<Seq>(Expr::K::Tuple, line);
    tup->items.push_back(std::move(first));
    while (skip_op(",")) {
      if (is_op(")")) break;
      tup->items.push_back(parse_expression(true));
    }
    expect_op(")");
    return tup;
  }

  ExprPtr parse_list() {
    auto node = std::make_unique<Seq>(Expr::K::List, cur().line);
    next();
    while (!is_op("]")) {
      if (!node->items.empty()) expect_op(",");
      if (is_op("]")) break;
      node->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return node;
  }

  // Keys may be full expressions, not just strings. Pairs are kept in source order and repeated
  // keys are not merged here.
  ExprPtr parse_dict() {
    auto node = std::make_unique<DictLit>(cur().line);
    next();
    while (!is_op("}")) {
      if (!node->items.empty()) expect_op(",");
      if (is_op("}")) break;
      ExprPtr k = parse_expression(true);
      expect_op(":");
      node->items.emplace_back(std::move(k), parse_expression(true));
    }
    expect_op("}");
    return node;
  }

  // Wraps the node once per lookup or call, so in "a.b[0]" the index is the outer node. A number
  // after the dot becomes an index: "a.0" gives the same kind of node as "a[0]".
  ExprPtr parse_postfix(ExprPtr node) {
    int n = 0;
    for (;;) {
      grow(n);
      int line = cur().line;
      if (is_op(".")) {
        next();
        if (cur().type == Tok::Name) {
          node = std::make_unique<GetAttr>(std::move(node), cur().text, line);
          next();
        } else if (cur().type == Tok::Int) {
          node = std::make_unique<GetItem>(std::move(node), std::make_unique<Literal>(Value(cur().ival), line), line);
          next();
        } else {
          fail("expected a name after '.', got " + describe(cur()));
        }
      } else if (is_op("[")) {
        next();
        node = parse_subscript(std::move(node), line);
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Omitted parts of a slice stay null. In "x[::2]" start is skipped at the first colon, stop at
  // the second, and step is 2; "x[1:]" has only a start.
  ExprPtr parse_subscript(ExprPtr obj, int line) {
    ExprPtr start;
    if (!is_op(":")) {
      start = parse_expression(true);
      if (skip_op("]")) return std::make_unique<GetItem>(std::move(obj), std::move(start), line);
    }
    auto s = std::make_unique<Slice>(line);
    s->obj = std::move(obj);
    s->start = std::move(start);
    expect_op(":");
    if (!is_op("]") && !is_op(":")) s->stop = parse_expression(true);
    if (skip_op(":") && !is_op("]")) s->step = parse_expression(true);
    expect_op("]");
    return s;
  }

  // Appends to out, and accepts a trailing comma. Positional arguments must come before keyword
  // ones; repeated keywords are all kept, in order.
  void parse_args(Args& out) {
    expect_op("(");
    // A flag is needed because arguments go to two lists, and neither alone tells whether a comma
    // is due.
    bool first = true;
    while (!is_op(")")) {
      if (!first) expect_op(",");
      first = false;
      if (is_op(")")) break;
      if (is_op("*") || is_op("**")) fail("argument unpacking is not supported");
      // Needs a name directly followed by "=", so "f(a == b)" stays positional because "==" is a
      // different operator.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string k = cur().text;
        next();
        next();
        out.kwargs.emplace_back(std::move(k), parse_expression(true));
      } else {
        if (!out.kwargs.empty()) fail("positional argument follows keyword argument");
        out.args.push_back(parse_expression(true));
      }
    }
    expect_op(")");
  }

  ExprPtr parse_call(ExprPtr callee) {
    auto c = std::make_unique<Call>(cur().line);
    c->callee = std::move(callee);
    parse_args(c->args);
    return c;
  }

  // |name(args)|name2 ... applied to `input`; at_start: the first "|" is absent
  // ({% filter name %}).
  ExprPtr parse_filter_chain(ExprPtr input, bool at_start = false) {
    bool first = true;
    int n = 0;
    while ((first && at_start) || is_op("|")) {
      grow(n);
      if (!(first && at_start)) next();
      first = false;
      auto f = std::make_unique<Filter>(cur().line);
      f->name = expect_name();
      while (is_op(".") && peek().type == Tok::Name) {
        next();
        f->name += "." + cur().text;
        next();
      }
      if (is_op("(")) parse_args(f->args);
      f->input = std::move(input);
      input = std::move(f);
    }
    return input;
  }

  // Filters and tests may alternate, each applying to everything before it in this operand. A "("
  // can be met here only after a filter or test, because parse_postfix() has taken the earlier
  // ones; it calls that result, as in "x|f(1)(2)".
  ExprPtr parse_filter_expr(ExprPtr node) {
    int n = 0;
    for (;;) {
      grow(n);
      if (is_op("|")) {
        node = parse_filter_chain(std::move(node));
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Accepts arguments in parentheses or one bare argument, as in "x is divisibleby 3". A bare
  // argument takes lookups and calls but no operators or filters, so in "x is eq y|upper" the
  // filter applies to the test's result.
  ExprPtr parse_test(ExprPtr input) {
    auto t = std::make_unique<Test>(cur().line);
    next();  // is
    if (skip_name("not")) t->negated = true;
    t->name = expect_name();
    while (is_op(".") && peek().type == Tok::Name) {
      next();
      t->name += "." + cur().text;
      next();
    }
    const Token& c = cur();
    if (is_op("(")) {
      parse_args(t->args);
    } else if ((c.type == Tok::Name || c.type == Tok::String || c.type == Tok::Int || c.type == Tok::Float ||
                (c.type == Tok::Op && (c.text == "[" || c.text == "{"))) &&
               !(c.type == Tok::Name && (c.text == "else" || c.text == "or" || c.text == "and" || c.text == "is" ||
                                         c.text == "if" || c.text == "in" || c.text == "not"))) {
      t->args.args.push_back(parse_postfix(parse_primary()));
    }
    t->input = std::move(input);
    return t;
  }

  // Records the special names a macro body uses.
  struct MacroNames {
    bool caller = false, varargs = false, kwargs = false;
  };
  // Called for names read as variables, so an attribute such as "x.caller" or a keyword argument's
  // name does not count. Only the innermost macro is marked; outside macros nothing is recorded.
  void note_name(const std::string& n) {
    if (macro_names_.empty()) return;
    if (n == "caller") macro_names_.back().caller = true;
    if (n == "varargs") macro_names_.back().varargs = true;
    if (n == "kwargs") macro_names_.back().kwargs = true;
  }

  // Not changed after construction, so references from cur() stay valid while the cursor moves.
  std::vector<Token> toks_;
  // A reference, not a copy: the caller's string must outlive the parser. The module gets the name
  // by assignment in run().
  const std::string& name_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // One entry per macro whose body is being parsed, innermost last.
  std::vector<MacroNames> macro_names_;
};

}  // namespace

std::shared_ptr<const ast::Module> parse(std::string_view source, const std::string& name, const LexOptions& opts) {
  return Parser(tokenize(source, name, opts), name).run();
}

}  // namespace tessaro::jinja
