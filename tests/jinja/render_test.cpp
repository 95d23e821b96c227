// Rendering behaviour written down as cases: template text, context (JSON)
// and the exact output.
#include <gtest/gtest.h>

#include "jinja/environment.h"

namespace tessaro::jinja {
namespace {

using json = nlohmann::ordered_json;

// The whole output must match, blanks and line ends included. Context keys keep their order, so
// {"b": 1, "a": 2} must print b first.
struct Case {
  const char* tmpl;
  const char* context;  // JSON
  // Non-ASCII text is spelled as UTF-8 bytes. A hex escape swallows the hex digits after it, so a
  // following letter from a to f needs a split literal.
  const char* expected;
};

// Builds a new Environment for each call, so nothing a row sets reaches the next. Invalid JSON in
// context makes json::parse throw, which run_cases reports as that row's failure.
std::string render(const std::string& tmpl, const std::string& context = "{}", Settings s = {}) {
  Environment env(nullptr, s);
  return env.from_string(tmpl, "case.jinja")->render(json::parse(context));
}

// Runs the table to its end even when rows fail: EXPECT_EQ doesn't stop the function, and
// exceptions are caught inside the loop.
void run_cases(const std::vector<Case>& cases, Settings s = {}) {
  for (const auto& c : cases) {
    // Rows share one source line, so the template text tells failures apart.
    SCOPED_TRACE(c.tmpl);
    try {
      EXPECT_EQ(render(c.tmpl, c.context, s), c.expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
}

// A string prints bare at top level but quoted inside a container, with double quotes when it
// holds an apostrophe. None prints as None, an undefined name as nothing.
TEST(Render, PrintsValuesAsPythonStr) {
  run_cases({
      {"{{ 1.0 }} {{ 120.0 }} {{ x }} {{ 3 }} {{ -0.0 }}", R"({"x": 1e-05})", "1.0 120.0 1e-05 3 -0.0"},
      {"{{ True }} {{ false }} {{ none }} {{ n }}", R"({"n": null})", "True False None None"},
      {"{{ [1, 'a', None, 2.5, \"it's\"] }}", "{}", "[1, 'a', None, 2.5, \"it's\"]"},
      {"{{ d }}", R"({"d": {"b": [true], "a": {"x": 1}}})", "{'b': [True], 'a': {'x': 1}}"},
      {"{{ (1, 2) }}{{ (1,) }}", "{}", "(1, 2)(1,)"},
      {"[{{ missing }}]", "{}", "[]"},
      {"{{ 'a' 'b' }}{{ \"\\t|\\u00e9\" }}", "{}", "ab\t|\xc3\xa9"},
  });
}

// A minus sign strips whitespace on its side of the tag, line ends included, so the first row
// shrinks to abc.
TEST(Render, WhitespaceControl) {
  run_cases({
      {"a  {%- if true %}b{% endif -%}  \n c", "{}", "abc"},
      {"a {{- 1 -}} b", "{}", "a1b"},
      {"a {#- note -#} b{# gone #}", "{}", "ab"},
      {"x\n", "{}", "x"},        // one trailing line end is dropped
      {"x\n\n", "{}", "x\n"},    // ...only one
      {"a\r\nb\r\n", "{}", "a\nb"},
      {"{% if true %}\nA\n{% endif %}\nB", "{}", "\nA\n\nB"},  // no trimming by default
      {"  {% if true %}x{% endif %}", "{}", "  x"},
      {"{% raw %}{{ x }}{% if %}{% endraw %}", "{}", "{{ x }}{% if %}"},
      {"{%- raw -%}  {{ x }}  {%- endraw %}.", "{}", "{{ x }}."},
  });
}

// In the second row the blanks before both tags and the line ends after them go, which leaves "
// x\n".
TEST(Render, TrimAndLstripBlocks) {
  Settings s;
  s.trim_blocks = true;
  s.lstrip_blocks = true;
  // A plus sign keeps the blanks before its tag, as in the third row. Comments lose their line end
  // as block tags do.
  run_cases(
      {
          {"{% if true %}\nA\n{% endif %}\nB", "{}", "A\nB"},
          {"  {% if true %}\n  x\n  {% endif %}\n", "{}", "  x\n"},
          {"  {%+ if true %}x{% endif %}", "{}", "  x"},
          {"{# c #}\nA", "{}", "A"},
          {"{{ 1 }}\n{{ 2 }}", "{}", "1\n2"},  // print tags keep their line end
          {"  a {% if true %}b{% endif %}", "{}", "  a b"},  // only blank line starts are stripped
      },
      s);
}

// Division follows Python, not C++: -7 // 2 rounds down to -4, and -7 % 3 is 2 because -7 = 3 * -3
// + 2. A single slash gives a float, so 4 / 2 prints 2.0.
TEST(Render, Operators) {
  // The operators "and" and "or" return an operand, not a bool, so 0 or 'x' prints x. Slices count
  // characters, not bytes. JSON keys are strings, yet s[1] finds the key "1".
  run_cases({
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 2 ** 10 }}", "{}",
       "3 -4 1 2 3.5 2.0 1024"},
      {"{{ 1 + 2.5 }} {{ 0.1 + 0.2 }} {{ 3 - 5 }} {{ 2 * 1.5 }} {{ -x }} {{ 7.5 // 2 }} {{ -7.5 % 2 }}", R"({"x": 3})",
       "3.5 0.30000000000000004 -2 3.0 -3 3.0 0.5"},
      {"{{ 'ab' * 3 }}|{{ 2 * 'c' }}|{{ 'a' ~ 1 ~ none ~ missing }}|{{ 'x' + 'y' }}|{{ [0] * 2 }}", "{}",
       "ababab|cc|a1None|xy|[0, 0]"},
      {"{{ [1] + [2, 3] }}", "{}", "[1, 2, 3]"},
      {"{{ 1 < 2.5 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ 2 > 3 }} {{ 1 < 2 < 3 }} {{ 3 >= 3 }} {{ 'b' <= 'a' }}", "{}",
       "True True True False True True False"},
      {"{{ 2 in [1, 2] }} {{ 'a' in {'a': 1} }} {{ 'ell' in 'hello' }} {{ 3 not in [1] }} {{ 1 in missing }}", "{}",
       "True True True True False"},
      {"{{ 0 or 'x' }} {{ 1 and 'y' }} [{{ '' and missing.attr }}] {{ 1 or missing.attr }}", "{}", "x y [] 1"},
      {"{{ not 0 }} {{ not 'a' }} {{ not x in [1] }}", R"({"x": 1})", "True False False"},
      {"{{ 'a' if x else 'b' }}{{ 'c' if not x }}", R"({"x": 0})", "bc"},
      {"{{ xs[0] }} {{ xs[-1] }} {{ xs[1:] }} {{ xs[::-1] }} {{ xs[5] }}|{{ 'h\u00e9llo'[1:3] }}", R"({"xs": [1, 2, 3]})",
       "1 3 [2, 3] [3, 2, 1] |\xc3\xa9l"},
      {"{{ d['k'] }} {{ d.k }} {{ d.l.0 }} {{ d['l'][1] }}", R"({"d": {"k": "v", "l": [5, 6]}})", "v v 5 6"},
      {"{% set m = {0: 'a', 'b': 1} %}{{ m[0] }} {{ 0 in m }} {{ s[1] }} {{ 1 in s }} {{ s[2] }}|", R"({"s": {"1": "x"}})",
       "a True x True |"},
      {"{{ 1 == none }} {{ missing == none }} {{ missing != 0 }} {{ none == none }}", "{}", "False False True True"},
  });
}

// A list on the right of % counts as one value, so '%s' takes [1, 2] whole, while a tuple is
// spread over the placeholders.
TEST(Render, MethodsAndFormatting) {
  // {:>8.2%} turns 0.1234 into 12.34% and pads it to eight characters. A width is a minimum, so
  // {:>4,} prints all six of 12,345.
  run_cases({
      {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", R"({"d": {"b": 1, "a": 2}})", "b=1;a=2;"},
      {"{{ d.keys()|list }} {{ d.values()|list }} {{ d.get('a') }} {{ d.get('z', 5) }} {{ d.get('z') }}",
       R"({"d": {"b": 1, "a": 2}})", "['b', 'a'] [1, 2] 2 5 None"},
      {"{{ '{:>8.2%}'.format(0.1234) }}|{{ '{} and {name}'.format(1, name='n') }}|{{ '{:>4,}'.format(12345) }}", "{}",
       "  12.34%|1 and n|12,345"},
      {"{{ '{:>' ~ w ~ '.' ~ p ~ '%}' }}", R"({"w": "8", "p": "2"})", "{:>8.2%}"},
      {"{{ '%s-%05.1f' % ('a', 2.5) }}|{{ '%d items' % 3 }}|{{ '%s' % [1, 2] }}|{{ '%(a)s' % {'a': 'x'} }}", "{}",
       "a-002.5|3 items|[1, 2]|x"},
      {"{{ ' a b '.strip() }}|{{ 'a,b'.split(',') }}|{{ 'Ab'.upper() }}{{ 'Ab'.lower() }}|{{ 'abc'.startswith('ab') }}",
       "{}", "a b|['a', 'b']|ABab|True"},
      {"{{ 'x'.rjust(3) }}|{{ '-'.join(['a', 'b']) }}|{{ 'aXa'.replace('a', 'b') }}", "{}", "  x|a-b|bXb"},
  });
}

// A set inside a for loop stays there: the loop prints 2 and x is 1 again afterwards. A namespace
// attribute outlives the loop, so ns.n reaches 1 + 2 + 3 = 6.
TEST(Render, SetAndScopes) {
  run_cases({
      {"{% set a = {'x': [1, 2]} %}{{ a.x[1] }}", "{}", "2"},
      {"{% set a, b = 1, 2 %}{{ b }}{{ a }}", "{}", "21"},
      {"{% set s %}hi {{ 1 }}{% endset %}[{{ s }}]", "{}", "[hi 1]"},
      {"{% set s | upper %}hi{% endset %}{{ s }}", "{}", "HI"},
      {"{% set ns = namespace(n=0) %}{% for x in [1, 2, 3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}", "{}", "6"},
      {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}", "{}", "21"},
      {"{% with a = 5 %}{{ a }}{% endwith %}[{{ a }}]", "{}", "5[]"},
      {"{% filter upper %}ab{{ 'c' }}{% endfilter %}", "{}", "ABC"},
  });
}

// The else branch of a loop runs for an empty list and for an undefined name alike.
TEST(Render, IfAndFor) {
  // With an if on the loop, length counts the items that pass, so 2 and 4 print as 2242.
  // loop.changed compares with the previous value alone, so 1, 1, 2, 1 prints 121. Inside nested
  // loops, loop is the inner one, so the outer index is saved in i.
  run_cases({
      {"{% if x > 1 %}a{% elif x == 1 %}b{% else %}c{% endif %}", R"({"x": 1})", "b"},
      {"{% if missing %}a{% elif missing is undefined %}u{% endif %}", "{}", "u"},
      {"{% for x in [] %}a{% else %}empty{% endfor %}", "{}", "empty"},
      {"{% for x in missing %}a{% else %}none{% endfor %}", "{}", "none"},
      {"{% for x in 'abc' %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{{ loop.length }}|{% endfor %}", "{}",
       "03True3|12False3|21False3|"},
      {"{% for x in [1, 2, 3] %}{{ loop.cycle('a', 'b') }}{{ loop.revindex0 }}{% endfor %}", "{}", "a2b1a0"},
      {"{% for x in [1, 2, 3] %}{{ loop.previtem }}-{{ loop.nextitem }};{% endfor %}", "{}", "-2;1-3;2-;"},
      {"{% for x in [1, 1, 2, 1] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}", "{}", "121"},
      {"{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ loop.length }}{% endfor %}", "{}", "2242"},
      {"{% for r in rows %}{% set i = loop.index0 %}{% for v in r %}{{ i }}{{ loop.index0 }}{{ v }} {% endfor %}{% endfor %}",
       R"({"rows": [[1, 2], [3]]})", "001 012 103 "},
      {"{% for k in {'b': 1, 'a': 2} %}{{ k }}{% endfor %}", "{}", "ba"},
      {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }},{% endfor %}", "{}", "3,7,"},
      {"{% for x in xs %}{{ x }}{% endfor %}", R"({"xs": [1.5, "\u00e9", null, true]})", "1.5\xc3\xa9NoneTrue"},
  });
}

// A parameter left out without a default is undefined, not an error. Surplus arguments go to
// varargs and kwargs: m(1, 2, 3, z=1) leaves two in varargs.
TEST(Render, Macros) {
  // caller() renders the call block's body, which still sees the context, so y prints 5. An empty
  // body gives empty text.
  run_cases({
      {"{% macro p(n, prec='2', w=8) %}[{{ n }}|{{ prec }}|{{ w }}]{% endmacro %}{{ p(1) }}{{ p(1, w=3) }}{{ p(n=0) }}",
       "{}", "[1|2|8][1|2|3][0|2|8]"},
      {"{% macro b() %}<{{ caller() }}>{% endmacro %}{% call b() %}x{{ y }}{% endcall %}", R"({"y": 5})", "<x5>"},
      {"{% macro m() %}{{ caller(3) }}{% endmacro %}{% call(n) m() %}n={{ n }}{% endcall %}", "{}", "n=3"},
      {"{% macro m(a) %}[{{ a }}]{{ a is defined }}{% endmacro %}{{ m() }}", "{}", "[]False"},
      {"{% macro m(a) %}{{ varargs|length }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, z=1) }}", "{}", "2{'z': 1}"},
      {"{% set top = 't' %}{% macro m() %}{{ top }}{{ data.v }}{% endmacro %}{{ m() }}", R"({"data": {"v": 1}})", "t1"},
      {"{% macro f(n) %}{% if n > 0 %}{{ n }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(3) }}", "{}", "321"},
      {"{% macro b() %}\x1b[01;1m{{ caller() }}\x1b[0m{% endmacro %}{% call b() %}{% endcall %}|{% call b() %}a\n{% endcall %}",
       "{}", "\x1b[01;1m\x1b[0m|\x1b[01;1ma\n\x1b[0m"},
  });
}

// default replaces undefined values alone unless its second argument is true, so none stays None.
// int falls back to 0 or the given value and cuts toward zero: -3.7 gives -3.
TEST(Render, Filters) {
  // 2.675 is stored slightly below that value, so it rounds to 2.67, and the tie 2.5 goes to the
  // even 2.0. A second escape changes nothing, and tojson sorts its keys.
  run_cases({
      {"{{ missing|default('x') }} {{ none|default('x') }} {{ ''|d('y', true) }} {{ 0|default(5) }}", "{}", "x None y 0"},
      {"{{ 'h\u00e9llo'|length }} {{ [1, 2]|count }} {{ missing|length }} {{ {'a': 1}|length }}", "{}", "5 2 0 1"},
      {"{{ 'hello wORLD'|title }} {{ 'hELLO'|capitalize }} {{ 'Ab'|upper }}{{ 'Ab'|lower }}", "{}", "Hello World Hello ABab"},
      {"{{ '  a '|trim }}|{{ 'aaa'|replace('a', 'b', 2) }}|{{ [1, 2, 3]|join(', ') }}|{{ xs|join('-', attribute='n') }}",
       R"({"xs": [{"n": 1}, {"n": 2}]})", "a|bba|1, 2, 3|1-2"},
      {"{{ 2.675|round(2) }} {{ 2.5|round }} {{ 3.14159|round(2, 'floor') }} {{ 1.01|round(1, 'ceil') }} {{ 5|round }}", "{}",
       "2.67 2.0 3.14 1.1 5"},
      {"{{ '42'|int }} {{ '3.9'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ 3.99|int }} {{ -3.7|int }} {{ ' 12 '|int }}", "{}",
       "42 3 0 7 3 -3 12"},
      {"{{ '2.5'|float }} {{ 'a'|float }} {{ 3|float }} {{ none|int }}", "{}", "2.5 0.0 3.0 0"},
      {"{{ 5|string ~ 'x' }} {{ -2|abs }} {{ [3, 4]|first }} {{ [3, 4]|last }} {{ 'ab'|list }} {{ []|first }}|", "{}",
       "5x 2 3 4 ['a', 'b'] |"},
      {"{{ [3, 1, 2]|sort }} {{ ['b', 'A', 'c']|sort }} {{ [1, 2]|sort(reverse=true) }} {{ [1, 2]|reverse|list }} {{ 'abc'|reverse }}",
       "{}", "[1, 2, 3] ['A', 'b', 'c'] [2, 1] [2, 1] cba"},
      {"{{ xs|sort(attribute='n')|map(attribute='n')|list }} {{ ['a', 'b']|map('upper')|join }}",
       R"({"xs": [{"n": 2}, {"n": 1}]})", "[1, 2] AB"},
      {"[{{ 'ab'|center(6) }}][{{ 'ab'|center(5) }}][{{ '\u00e9'|center(3) }}]", "{}", "[  ab  ][  ab ][ \xc3\xa9 ]"},
      {"{{ 'a\nb\n\nc'|indent(2) }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\nb'|indent('> ') }}", "{}", "a\n  b\n\n  c|  a\n  b|a\n> b"},
      {"{{ 'a b c d e'|wordwrap(3) }}|{{ 'abcdefg'|wordwrap(3) }}", "{}", "a b\nc d\ne|abc\ndef\ng"},
      {"{{ '%s=%d'|format('a', 3) }}", "{}", "a=3"},
      {"{{ '<a href=\"x\">&'|e }} {{ '<b>'|escape|escape }}", "{}", "&lt;a href=&#34;x&#34;&gt;&amp; &lt;b&gt;"},
      {"{{ [1, 2, 3]|sum }} {{ [1, 3, 2]|max }} {{ ['b', 'A']|min }} {{ xs|sum(attribute='n') }} {{ [0.5, 1]|sum }}",
       R"({"xs": [{"n": 2}, {"n": 1}]})", "6 3 A 3 1.5"},
      {"{% for k, v in {'b': 1, 'a': 2}|dictsort %}{{ k }}{{ v }}{% endfor %} {{ {'b': 1, 'a': 2}|dictsort(by='value') }}", "{}",
       "a2b1 [('b', 1), ('a', 2)]"},
      {"{{ [1, 2, 3]|batch(2)|list }} {{ [1, 2, 3]|batch(2, 0) }}", "{}", "[[1, 2], [3]] [[1, 2], [3, 0]]"},
      {"{{ 'x'|safe }}{{ {'a': 1}|items|list }}", "{}", "x[('a', 1)]"},
      {"{{ [1, 2, 3, 4]|select('odd')|list }} {{ [0, 1, '']|select|list }} {{ [1, 2, 3]|reject('gt', 1)|list }}", "{}",
       "[1, 3] [1] [1]"},
      {"{{ xs|selectattr('on')|map(attribute='n')|list }} {{ xs|rejectattr('n', 'eq', 1)|map(attribute='n')|list }}",
       R"({"xs": [{"n": 1, "on": true}, {"n": 2, "on": false}]})", "[1] [2]"},
      {"{{ ['a', 'A', 'b', 'a']|unique|list }} {{ {'b': 1, 'a': '<x>'}|tojson }}", "{}",
       "['a', 'b'] {\"a\": \"\\u003cx\\u003e\", \"b\": 1}"},
  });
}

// Text over the length by no more than the leeway stays whole: with 20 and the default 5, 25
// letters stay, while 26 become 17 plus three dots.
TEST(Render, Truncate) {
  // Unless the second argument is true, the cut moves back to the last blank. Lengths count
  // characters: six é are twelve bytes, and 5 keeps two plus the dots.
  run_cases({
      {"{{ s|truncate(20) }}", R"({"s": "abcdefghijklmnopqrstuvwxy"})", "abcdefghijklmnopqrstuvwxy"},  // 25: within leeway
      {"{{ s|truncate(20) }}", R"({"s": "abcdefghijklmnopqrstuvwxyz"})", "abcdefghijklmnopq..."},
      {"{{ s|truncate(20) }}", R"({"s": "hello world this is long text"})", "hello world this..."},
      {"{{ s|truncate(20, true) }}", R"({"s": "hello world this is long text"})", "hello world this ..."},
      {"{{ s|truncate(20, true, '', 0) }}", R"({"s": "hello world this is long text"})", "hello world this is "},
      {"{{ s|truncate(5, leeway=0) }}", R"({"s": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})", "\xc3\xa9\xc3\xa9..."},
  });
}

// x is null in the context, so it is defined and none at once. A bool counts as a number.
TEST(Render, Tests) {
  run_cases({
      {"{{ x is defined }} {{ y is defined }} {{ none is none }} {{ 'a' is string }} {{ 1.5 is number }} {{ x is not none }}",
       R"({"x": null})", "True False True True True False"},
      {"{{ 1 is number }} {{ true is number }} {{ 'a' is number }} {{ y is undefined }} {{ 3 is odd }} {{ 4 is even }}", "{}",
       "True True False True True True"},
      {"{{ 9 is divisibleby 3 }} {{ 9 is divisibleby(2) }} {{ {} is mapping }} {{ [] is sequence }} {{ 2 is in [1, 2] }}", "{}",
       "True False True True True"},
      {"{{ 1 is eq 1 }} {{ 'A' is upper }} {{ range is callable }} {{ 2 is gt 1 }}", "{}", "True True True True"},
  });
}

TEST(Render, Globals) {
  // range leaves out its end value, so range(1, 7, 2) stops at 5.
  run_cases({
      {"{{ range(3)|list }} {{ range(1, 7, 2)|list }} {{ dict(a=1) }}", "{}", "[0, 1, 2] [1, 3, 5] {'a': 1}"},
  });
}

}  // namespace
}  // namespace tessaro::jinja
