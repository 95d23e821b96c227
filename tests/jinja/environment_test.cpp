// Templates that load other templates, error reports, escaping and the
// embedded template table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jinja/compile.h"
#include "jinja/embedded.h"
#include "jinja/environment.h"

namespace tessaro::jinja {
namespace {

using json = nlohmann::ordered_json;

// The file map is moved into a loader that the environment shares, so a test needs no files on
// disk and each call starts with an environment of its own.
std::shared_ptr<Environment> make_env(std::map<std::string, std::string> files, Settings s = {}) {
  return std::make_shared<Environment>(std::make_shared<MemoryLoader>(std::move(files)), s);
}

const std::map<std::string, std::string> kFiles = {
    {"macros.jinja",
     "\n{% macro percent(numbr, precision=\"2\", width=\"8\") %}{{ (\"{:>\" ~ width ~ \".\" ~ precision ~ \"%}\").format(numbr) }}"
     "{% endmacro %}\n{% macro bold() %}\x1b[01;1m{{ caller() }}\x1b[0m{% endmacro %}"
     "{% macro showx() %}[{{ x }}]{% endmacro %}{% macro items() %}I{% endmacro %}{% set _hidden = 1 %}{% set shown = 2 %}\n"},
    {"header.jinja", "{% from \"macros.jinja\" import bold %}{% call bold() %}Tool {{ data.v }}{% endcall %}\nX\n"},
    {"basic.jinja", "{% include \"header.jinja\" %}"},
    {"loop.jinja", "{% for i in [1, 2] %}{% include 'inc.jinja' %}{% endfor %}"},
    {"inc.jinja", "<{{ i }}>\n"},
    {"std.jinja", "{% import 'macros.jinja' as macros %}{{ macros.percent(0.9512) }}|{{ macros.shown }}|{{ macros._hidden }}|{{ macros.items() }}"},
    {"noctx.jinja", "{% from 'macros.jinja' import showx %}{{ showx() }}"},
    {"noname.jinja", "{% from 'macros.jinja' import nope %}a{{ nope() }}"},
    {"missing.jinja", "a\n{% include 'nowhere.jinja' %}"},
    {"ignore.jinja", "a{% include 'nowhere.jinja' ignore missing %}b"},
    {"outer.jinja", "a\n{% include 'broken.jinja' %}"},
    {"broken.jinja", "x\ny\n{{ nope.x }}"},
    {"usemacro.jinja", "{% import 'badmacro.jinja' as m %}\n\n{{ m.f() }}"},
    {"badmacro.jinja", "{% macro f() %}\n{{ 1 + 'a' }}{% endmacro %}"},
    {"self.jinja", "{% include 'self.jinja' %}"},
};

TEST(Environment, ImportsAndIncludes) {
  auto env = make_env(kFiles);
  json ctx = {{"data", {{"v", "1.2"}}}, {"x", 1}};
  // Macro definitions and set statements print nothing, so only the text between them is left. The
  // source has three line breaks: one before the first macro, one between two macros and one at
  // the end. The last is dropped, which leaves two.
  EXPECT_EQ(env->get_template("macros.jinja")->render(ctx), "\n\n");
  EXPECT_EQ(env->get_template("header.jinja")->render(ctx), "\x1b[01;1mTool 1.2\x1b[0m\nX");
  EXPECT_EQ(env->get_template("basic.jinja")->render(ctx), env->get_template("header.jinja")->render(ctx));
  // An included template sees the loop variable of the one that includes it. The line break that
  // ends inc.jinja is dropped on each pass, so the pieces join up.
  EXPECT_EQ(env->get_template("loop.jinja")->render(ctx), "<1><2>");
  // The macro builds the format {:>8.2%}, which turns 0.9512 into the six characters 95.12% and
  // pads them on the left to eight. The underscore name is not exported and prints as nothing, and
  // items() reaches the macro of that name, not a dictionary method.
  EXPECT_EQ(env->get_template("std.jinja")->render(ctx), "  95.12%|2||I");
  // Imports see no context: x is undefined inside the macro.
  EXPECT_EQ(env->get_template("noctx.jinja")->render(ctx), "[]");
  EXPECT_EQ(env->get_template("ignore.jinja")->render(ctx), "ab");
  // Comparing the pointers, not the text, shows that the second lookup returns the same template
  // object.
  EXPECT_EQ(env->get_template("header.jinja").get(), env->get_template("header.jinja").get());  // parsed once
}

// Runs a render that must fail and returns the error.
template <typename E>
E render_error(Environment& env, const std::string& name, const json& ctx = json::object()) {
  try {
    env.get_template(name)->render(ctx);
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": wrong error type: " << e.what();
    throw;
  }
  ADD_FAILURE() << name << ": no error";
  // ADD_FAILURE only records the failure and there is no E to return, so an exception has to end
  // the calling test.
  throw std::runtime_error("no error");
}

TEST(Environment, ErrorsNameTemplateAndLine) {
  auto env = make_env(kFiles);
  // The error carries two names: name() is the template that was sought, template_name() the one
  // whose include asked for it. The line belongs to the latter.
  auto nf = render_error<TemplateNotFound>(*env, "missing.jinja");
  EXPECT_EQ(nf.name(), "nowhere.jinja");
  EXPECT_EQ(nf.template_name(), "missing.jinja");
  EXPECT_EQ(nf.line(), 2);

  auto inner = render_error<UndefinedError>(*env, "outer.jinja");
  EXPECT_STREQ(inner.what(), "broken.jinja, line 3: 'nope' is undefined");

  auto in_macro = render_error<TemplateError>(*env, "usemacro.jinja");
  EXPECT_EQ(in_macro.template_name(), "badmacro.jinja");
  EXPECT_EQ(in_macro.line(), 2);
  EXPECT_EQ(in_macro.message(), "unsupported operand type(s) for +: 'int' and 'str'");

  auto unexported = render_error<UndefinedError>(*env, "noname.jinja");
  EXPECT_EQ(unexported.message(),
            "the template 'macros.jinja' (imported on line 1 in 'noname.jinja') does not export the requested name 'nope'");

  // A template that includes itself would recurse without end; the depth limit has to turn that
  // into an ordinary template error.
  auto loop = render_error<TemplateError>(*env, "self.jinja");
  EXPECT_NE(loop.message().find("nesting depth"), std::string::npos);

  // An unknown name already fails at the lookup, before there is anything to render.
  EXPECT_THROW(env->get_template("nowhere.jinja"), TemplateNotFound);
}

// One row of the table below: a template, its context as JSON text, and the exact line, counted
// from 1, and message that its error must carry.
struct ErrorCase {
  const char* tmpl;
  const char* context;
  int line;
  const char* message;
  bool undefined;  // an UndefinedError
};

TEST(Environment, RenderErrors) {
  // Several rows sit at the edge of signed 64-bit integers. 9223372036854775807 is the largest, so
  // adding 1 must fail and not wrap round. The widths 11111111111111111112 and -1e19 and the
  // precision 1e300 lie outside the range and must be refused before they are used as integers.
  const ErrorCase cases[] = {
      {"a\n{{ missing.attr }}", "{}", 2, "'missing' is undefined", true},
      {"{{ d.a.b }}", R"({"d": {}})", 1, "'dict object' has no attribute 'a'", true},
      {"\n\n{{ d.a + 1 }}", R"({"d": {}})", 3, "'dict object' has no attribute 'a'", true},
      {"{% if missing < 1 %}{% endif %}", "{}", 1, "'missing' is undefined", true},
      {"{{ missing() }}", "{}", 1, "'missing' is undefined", true},
      {"{{ missing|int }}", "{}", 1, "'missing' is undefined", true},
      {"{% macro m(numbr) %}{{ numbr / 100 }}{% endmacro %}{{ m() }}", "{}", 1, "parameter 'numbr' was not provided", true},
      {"{% macro b() %}{{ caller() }}{% endmacro %}{{ b() }}", "{}", 1, "'caller' is undefined", true},
      {"{{ 1 + 'a' }}", "{}", 1, "unsupported operand type(s) for +: 'int' and 'str'", false},
      {"{{ 'a' + 1 }}", "{}", 1, "can only concatenate str (not \"int\") to str", false},
      {"{{ 1 / 0 }}", "{}", 1, "division by zero", false},
      {"{{ 1 < 'a' }}", "{}", 1, "'<' not supported between instances of 'int' and 'str'", false},
      {"x\n{{ v|nosuch }}", "{}", 2, "No filter named 'nosuch' found.", false},
      {"{{ v is nosuch }}", "{}", 1, "No test named 'nosuch' found.", false},
      {"{% for a, b in [[1]] %}{% endfor %}", "{}", 1, "not enough values to unpack (expected 2, got 1)", false},
      {"{% for x in 3 %}{% endfor %}", "{}", 1, "'int' object is not iterable", false},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", "{}", 1, "macro 'm' takes not more than 1 argument(s)", false},
      {"{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", "{}", 1, "macro 'm' takes no keyword argument 'b'", false},
      {"{% macro r() %}{{ r() }}{% endmacro %}{{ r() }}", "{}", 1,
       "maximum template nesting depth exceeded (recursive macro, include or import?)", false},
      {"{{ 9223372036854775807 + 1 }}", "{}", 1, "integer result too large", false},
      {"{{ missing|pyliteral }}", "{}", 1, "'missing' is undefined", true},
      {"{{ 'a b'|wordwrap(11111111111111111112) }}", "{}", 1, "argument 'width' is out of the integer range", false},
      {"{{ 3.14|round(1e300) }}", "{}", 1, "argument 'precision' is out of the integer range", false},
      {"{{ 'x'|indent(-1e19) }}", "{}", 1, "argument 'width' is out of the integer range", false},
  };
  Environment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // Parsing and rendering are both inside the try, so a row does not fix which of the two raises
    // the error. A row that raises nothing is recorded as a failure and the loop goes on.
    try {
      env.from_string(c.tmpl, "t.jinja")->render(json::parse(c.context));
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.template_name(), "t.jinja");
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.message(), c.message);
      // The check works both ways: an undefined name must give the derived type, and a row marked
      // false must not, even though both are caught as TemplateError.
      EXPECT_EQ(dynamic_cast<const UndefinedError*>(&e) != nullptr, c.undefined);
    }
  }
}

TEST(Environment, SyntaxErrors) {
  const std::pair<const char*, int> cases[] = {
      {"{% if %}", 1},
      {"a\n{% for x in y %}", 2},  // never closed
      {"{{ 'abc' }", 1},
      {"x\n\n{% foo %}", 3},
      {"{% endif %}", 1},
      {"{{ 1 + }}", 1},
      {"{# open", 1},
      {"{% raw %}never closed", 1},
      {"{% macro m( %}{% endmacro %}", 1},
      {"{{ 'unterminated }}", 1},
      {"{{ a b }}", 1},
  };
  Environment env;
  for (const auto& [tmpl, line] : cases) {
    SCOPED_TRACE(tmpl);
    try {
      // There is no render here: the fault has to be found while the text is parsed.
      env.from_string(tmpl, "bad.jinja");
      ADD_FAILURE() << "no error";
    } catch (const TemplateSyntaxError& e) {
      EXPECT_EQ(e.template_name(), "bad.jinja");
      EXPECT_EQ(e.line(), line);
    }
  }
}

TEST(Environment, HostileInputFailsCleanly) {
  Environment env;
  // Depth is the danger here, as each bracket or open block may cost a recursive parser another
  // stack frame. The parser must give up with a syntax error before the stack runs out.
  std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  EXPECT_THROW(env.from_string(deep), TemplateSyntaxError);
  std::string blocks;
  for (int i = 0; i < 5000; ++i) blocks += "{% if true %}";
  EXPECT_THROW(env.from_string(blocks), TemplateSyntaxError);
  // A chain of additions nests no brackets, yet at 100000 terms it must be refused as well. The
  // 300 terms below guard the other side: the limit may not reject a long but reasonable sum, here
  // 0 plus 300 ones.
  std::string chain = "{{ 1";
  for (int i = 0; i < 100000; ++i) chain += " + 1";
  EXPECT_THROW(env.from_string(chain + " }}"), TemplateSyntaxError);
  std::string long_ok = "{{ 0";
  for (int i = 0; i < 300; ++i) long_ok += " + 1";
  EXPECT_EQ(env.from_string(long_ok + " }}")->render(json::object()), "300");
  // The width 100000000000 fits a 64-bit integer, so a range check alone would let it through. The
  // size of the result has to be refused, as with the repeated string and the long range further
  // down.
  EXPECT_THROW(env.from_string("{{ 'a'|center(100000000000) }}")->render(json::object()), TemplateError);
  json nested = json::array();
  // Each turn wraps the value in one more array. The template text is trivial, so the depth of the
  // data alone must bring the error.
  for (int i = 0; i < 1000; ++i) nested = json::array({nested});
  EXPECT_THROW(env.from_string("{{ x }}")->render(json{{"x", nested}}), TemplateError);
  EXPECT_THROW(env.from_string("{{ 'a' * 100000000000 }}")->render(json::object()), TemplateError);
  EXPECT_THROW(env.from_string("{{ range(100000000000) }}")->render(json::object()), TemplateError);
}

// Ranges at the ends of the integer range end where they should, and a
// namespace made to hold itself is freed with the render.
TEST(Environment, RangeEndsAndNamespaceCyclesAreSafe) {
  Environment env;
  // In the first row the next value would be start plus 10, past the largest integer, so stepping
  // must stop without computing it. In the third, 9223372036854775803 is followed by a value below
  // the stop. The fourth steps by 2 to the power 62 and also ends just short of an overflow. The
  // smallest integer is written as a subtraction because its digits without the sign do not fit
  // the signed range.
  const std::pair<const char*, const char*> ranges[] = {
      {"{{ range(9223372036854775806, 9223372036854775807, 10)|list }}", "[9223372036854775806]"},
      {"{{ range(-9223372036854775807 - 1, -9223372036854775807, 10)|list }}", "[-9223372036854775808]"},
      {"{{ range(9223372036854775807, 9223372036854775800, -4)|list }}", "[9223372036854775807, 9223372036854775803]"},
      {"{{ range(-3, 9223372036854775807, 4611686018427387904)|list }}",
       "[-3, 4611686018427387901, 9223372036854775805]"},
      {"{{ range(5, 1)|list }} {{ range(1, 5, -1)|list }}", "[] []"},
  };
  for (const auto& [tmpl, expected] : ranges) EXPECT_EQ(env.from_string(tmpl)->render(json::object()), expected) << tmpl;

  struct Probe : Object {
    std::string type_name() const override { return "probe"; }
  };
  auto probe = std::make_shared<Probe>();
  // A weak pointer does not keep the probe alive, so it can tell afterwards whether someone else
  // still does.
  std::weak_ptr<Probe> watch = probe;
  // Two cycles are made: ns holds itself through me, and it holds other, whose list holds ns
  // again. Reference counts alone would never drop to zero here, so the probe held in p would stay
  // alive unless the render breaks the cycles.
  auto t = env.from_string(
      "{% set ns = namespace(p=probe) %}{% set ns.me = ns %}{% set other = namespace(back=[ns]) %}"
      "{% set ns.other = other %}{{ ns.me.me.p.__class__ is undefined }}");
  EXPECT_EQ(t->render({{"probe", Value::object(probe)}}), "True");
  // The context was a temporary and is gone by now, so this drops the last reference outside the
  // engine. The template t is still alive, which means that it may not hold on to the probe
  // either.
  probe.reset();
  EXPECT_TRUE(watch.expired()) << "the namespaces outlived the render";
}

TEST(Environment, AutoescapeByName) {
  // Only the last extension counts, in either case of letters: PAGE.HTML is escaped, while
  // page.htm and r.html.jinja are not.
  auto env = make_env({{"page.html", "{{ s }}|{{ s|safe }}|{{ s|e }}"}, {"PAGE.HTML", "{{ s }}"}, {"page.htm", "{{ s }}"},
                       {"r.html.jinja", "{{ s }}"}, {"m.html", "{% macro m() %}<i>{% endmacro %}{{ m() }}{{ m() ~ s }}"}});
  env->set_autoescape(Environment::autoescape_for({"html", "xml"}));
  json ctx = {{"s", "<b>'&"}};
  // The same value is printed three ways: escaped by default, left raw by safe, and escaped by e
  // just once, although automatic escaping is on too.
  EXPECT_EQ(env->get_template("page.html")->render(ctx), "&lt;b&gt;&#39;&amp;|<b>'&|&lt;b&gt;&#39;&amp;");
  EXPECT_EQ(env->get_template("PAGE.HTML")->render(ctx), "&lt;b&gt;&#39;&amp;");
  EXPECT_EQ(env->get_template("page.htm")->render(ctx), "<b>'&");
  EXPECT_EQ(env->get_template("r.html.jinja")->render(ctx), "<b>'&");
  // A macro's result counts as finished markup. Joining it to s with ~ therefore escapes s alone
  // and leaves the <i> as it is.
  EXPECT_EQ(env->get_template("m.html")->render(ctx), "<i><i>&lt;b&gt;&#39;&amp;");  // macro output is not escaped twice
}

TEST(Environment, PythonLiteralFilterEscapes) {
  Environment env;
  auto t = env.from_string("x = {{ v|pyliteral }}");
  // The text holds both kinds of quote, so the literal is put in single quotes with the inner one
  // escaped, and the line break becomes a backslash and an n.
  EXPECT_EQ(t->render(json{{"v", "it's \"q\"\n"}}), "x = 'it\\'s \"q\"\\n'");
  // The nested braces build an object, since nlohmann reads a list of pairs that start with a
  // string as keys and values. The float must keep its .0 so that it reads back as a float.
  EXPECT_EQ(t->render(json{{"v", {{"a", {1, nullptr, true, 2.0}}}}}), "x = {'a': [1, None, True, 2.0]}");
}

TEST(Environment, HostFiltersAndObjects) {
  Environment env;
  // The piped value arrives as v and is not counted among the arguments, so '-' has index 0.
  // Without it the separator would be empty.
  env.set_filter("twice", [](const Value& v, const CallArgs& a) {
    return Value(v.str() + a.get(0, "sep", Value("")).str() + v.str());
  });
  // x is an empty list, so a real count would print 0; the word shows that the registered function
  // is the one that ran.
  env.set_filter("length", [](const Value&, const CallArgs&) { return Value("replaced"); });
  Dict clock;
  // A function stored in a dictionary is called through attribute syntax. It hands back its single
  // argument, so the 5 in the output proves that the argument arrived.
  clock.set("now", Value::function("now", [](const CallArgs& a) { return Value(a.args.size() == 1 ? a.args[0] : Value(0)); }));
  auto t = env.from_string("{{ 'ab'|twice('-') }} {{ x|length }} {{ clock.now(5) }}");
  EXPECT_EQ(t->render({{"x", Value(std::vector<Value>{})}, {"clock", Value(std::move(clock))}}), "ab-ab replaced 5");
}

TEST(Environment, FileSystemLoaderStaysInsideItsFolder) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running side by side out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("jinja_fs_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the loader reads it.
  std::ofstream(dir / "sub" / "a.jinja") << "A{{ 1 }}\n";
  // This file really exists one level up, so an empty result for it below means that the path was
  // refused, not that nothing was found.
  std::ofstream(dir.parent_path() / "outside.jinja") << "secret";
  FileSystemLoader loader(dir.string());
  EXPECT_EQ(loader.load("sub/a.jinja"), std::optional<std::string>("A{{ 1 }}\n"));
  EXPECT_EQ(loader.load("../outside.jinja"), std::nullopt);
  // An absolute path is refused even when it points to a file inside the folder; names are taken
  // relative to the root, as list_templates returns them.
  EXPECT_EQ(loader.load((dir / "sub" / "a.jinja").string()), std::nullopt);
  EXPECT_EQ(loader.list_templates(), std::vector<std::string>{"sub/a.jinja"});
  fs::remove_all(dir);
  fs::remove(dir.parent_path() / "outside.jinja");
}

TEST(Compile, TemplateKeys) {
  // The literal keys pin the mapping from name to key: a change in how keys are made fails here,
  // even if writer and reader still agree with each other.
  EXPECT_EQ(template_key("header.txt.jinja"), "tmpl_3b735a1f9226010774b841bff0ec2ef27cb406a7");
  EXPECT_EQ(template_key("predictor.jinja"), "tmpl_898a57ab764fc8fdd435660ac39ffc407448cf75");
  EXPECT_EQ(template_key("html_report.html.jinja"), "tmpl_6132ed0a256daac2c46b18d42d03cfacd3ec77f4");
  EXPECT_EQ(template_key("macros.jinja"), "tmpl_cbb8597ff72ad076aaf8e95fd652c26f69b9b363");
  EXPECT_NE(template_key("Macros.jinja"), template_key("macros.jinja"));
  // Even an empty name gives a key of full length: 5 characters of prefix and 40 hex digits.
  EXPECT_EQ(template_key("").size(), 45u);
}

TEST(Compile, EmbeddedTableHoldsEveryTemplateFile) {
  namespace fs = std::filesystem;
  // TESSARO_SOURCE_DIR has to be defined by the build, as the table is compared with the template
  // files in the source tree.
  const fs::path dir = fs::path(TESSARO_SOURCE_DIR) / "templates";
  EmbeddedTable table = embedded_templates();
  std::size_t files = 0;
  EmbeddedLoader loader(table);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Names are relative with forward slashes on every platform, which is the form the loader is
    // asked for.
    std::string name = fs::relative(entry.path(), dir).generic_string();
    // Binary mode keeps line endings as they are, since the embedded text must match the file byte
    // for byte.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(loader.load(name), std::optional<std::string>(content.str())) << name;
  }
  // The loop above finds files that are absent from the table or differ from it; the equal counts
  // also catch an entry whose file has been removed.
  EXPECT_EQ(table.count, files);
  for (std::size_t i = 0; i < table.count; ++i) EXPECT_EQ(table.entries[i].key, template_key(table.entries[i].name));
  try {
    // Unlike the file system loader, which returns no value, this one throws for an unknown name,
    // and its message gives the key that was looked up.
    loader.load("no_such.jinja");
    ADD_FAILURE() << "no error";
  } catch (const TemplateNotFound& e) {
    EXPECT_EQ(e.message(), "no_such.jinja as " + template_key("no_such.jinja") + " not found.");
  }
}

}  // namespace
}  // namespace tessaro::jinja

namespace tessaro::jinja {
namespace {

TEST(Compile, CompileStepChecksAndWritesEveryTemplate) {
  namespace fs = std::filesystem;
  // The folder is not created here, so compile_templates has to make it before it writes.
  fs::path dir = fs::temp_directory_path() / ("jinja_compile_" + std::to_string(::getpid()));
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  Environment good(std::make_shared<MemoryLoader>(std::map<std::string, std::string>{{"a.jinja", "{{ 1 }}"}, {"plain.csv", "x,y\n"}}));
  EXPECT_EQ(compile_templates(good, dir.string(), log), 2u);
  EXPECT_EQ(lines.size(), 2u);
  // The output file is named by the template's key and holds the source text unchanged. Its final
  // line break stays, whereas a render would drop it.
  std::ifstream in(dir / template_key("plain.csv"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "x,y\n");

  // A template that does not parse must stop the step with its syntax error instead of being
  // written out for a later run to trip over.
  Environment bad(std::make_shared<MemoryLoader>(std::map<std::string, std::string>{{"b.jinja", "{% if %}"}}));
  EXPECT_THROW(compile_templates(bad, dir.string(), log), TemplateSyntaxError);
  // With no loader there are no templates to list, and that must be an error, not a successful run
  // that reports a count of 0.
  Environment none;
  EXPECT_THROW(compile_templates(none, dir.string(), log), TemplateError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaro::jinja
