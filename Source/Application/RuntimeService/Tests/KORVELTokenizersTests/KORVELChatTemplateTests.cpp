/*
 * Checks KORVELChatTemplate, a renderer for a subset of Jinja templates, in two ways. A table of
 * templates is rendered both here and by a reference renderer, and the two texts have to be equal.
 * The other tests feed in templates that must fail and look at the kind of the error, and in
 * places at its message, description and line number. The limit and refusal tests do this through
 * failureKind, which turns the expected exception into a value that can be compared. No test keeps
 * state for another, so they can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELTokenizers/KORVELChatTemplate.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "OracleSupport.h"

namespace korvel {
namespace {

// Ordered, so the variables reach both renderers with their keys as written.
using json = nlohmann::ordered_json;

// One template and the variables it is rendered with. The variables are kept as JSON text and
// parsed anew for the reference's request and for the local render, so edits made to one copy do
// not reach the other.
struct Case {
    const char* source;
    const char* variables;  // JSON object
};

// Each template exercises one part of the subset real chat templates use; the reference
// renderer decides the expected text, so whitespace handling and Python formatting are checked
// byte for byte.
const Case cases[] = {
    {"{% for m in messages %}{{ loop.index }}/{{ loop.length }} {{ m.role }}{% if loop.first %} first{% elif loop.last %} last{% else %} mid{% endif %};{% endfor %}",
     R"({"messages": [{"role": "a"}, {"role": "b"}, {"role": "c"}]})"},
    {"{% for x in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{% else %}empty{% endfor %}|{% for x in [] %}x{% else %}none{% endfor %}",
     R"({"items": [1, 2]})"},
    {"{%- set ns = namespace(found=false, count=0) -%}{%- for x in items -%}{%- if x > 1 -%}{%- set ns.found = true -%}{%- set ns.count = ns.count + 1 -%}{%- endif -%}{%- endfor -%}{{ ns.found }} {{ ns.count }}",
     R"({"items": [1, 2, 3]})"},
    {"{% set x = 1 %}{% for i in range(2) %}{% set x = x + 10 %}{{ x }} {% endfor %}{{ x }}", "{}"},
    {"{% macro greet(name, punctuation='!') %}Hi {{ name }}{{ punctuation }}{% endmacro %}{{ greet('Ann') }} {{ greet('Bo', punctuation='?') }} {{ greet(name='Cy') }}", "{}"},
    {"{{ '  padded  ' | trim }}|{{ items | length }}|{{ 'héllo' | length }}|{{ items | first }}|{{ items | last }}|{{ items | join(', ') }}", R"({"items": ["a", "b", "c"]})"},
    {"{{ missing | default('fallback') }}|{{ '' | default('empty', true) }}|{{ 'Mixed Case' | upper }}|{{ 'Mixed Case' | lower }}|{{ 'a-b-c' | replace('-', '+') }}", "{}"},
    {"{{ 42 | string }}|{{ '17' | int + 1 }}|{{ 'x' | int }}|{{ 3.9 | int }}|{{ none | string }}|{{ true | string }}", "{}"},
    {"{{ data | tojson }}|{{ data.list | tojson }}|{{ 'quote \" and ünïcode <tag> &' | tojson }}", R"({"data": {"b": 1, "a": [1.5, null, true, "x"], "list": [{"k": "v"}]}})"},
    {"{{ {'z': 1, 'a': {'n': none}} | tojson }}|{{ data | tojson(indent=2) }}", R"({"data": {"k": [1, 2], "e": {}}})"},
    {"{% for k, v in data | items %}{{ k }}={{ v }};{% endfor %}{% for k, v in data.items() %}{{ k }}:{{ v }};{% endfor %}{% for k in data %}{{ k }},{% endfor %}", R"({"data": {"x": 1, "y": "two"}})"},
    {"{{ s is string }}{{ d is mapping }}{{ l is iterable }}{{ s is iterable }}{{ n is number }}{{ f is number }}{{ u is defined }}{{ s is defined }}{{ z is none }}{{ t is true }}{{ t is false }}{{ s is not string }}{{ z is not none }}",
     R"({"s": "x", "d": {}, "l": [], "n": 1, "f": 2.5, "z": null, "t": true})"},
    {"{{ 'yes' if flag else 'no' }}|{{ 'yes' if not flag else 'no' }}|{{ 'a' if false }}|{{ x if x is defined else 'undefined' }}", R"({"flag": true})"},
    {"{{ 7 + 3 }} {{ 7 - 10 }} {{ 7 * 3 }} {{ 7 / 2 }} {{ 8 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 1.5 + 1 }} {{ 0.1 + 0.2 }} {{ 1e20 * 10 }} {{ 1 / 3 }}", "{}"},
    {"{{ not true }} {{ not none }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 2 < 3 <= 3 }} {{ 'b' > 'a' }} {{ true and 'x' }} {{ '' or 'y' }} {{ 0 or none }}", "{}"},
    {"{{ items[-1] }} {{ items[0] }} {{ items[1:] }} {{ items[:-1] }} {{ items[::-1] }} {{ items[::2] }} {{ 'hello'[1:3] }} {{ 'héllo'[::-1] }} {{ items[10] }}", R"({"items": [1, 2, 3, 4]})"},
    {"{{ 'a' in 'cat' }} {{ 2 in items }} {{ 5 not in items }} {{ 'k' in data }} {{ 'x' ~ 1 ~ none ~ true }} {{ 'x' + 'y' }} {{ items + [5] }} {{ 'ab' * 3 }}", R"({"items": [1, 2], "data": {"k": 0}})"},
    {"{{ s.startswith('<tool') }} {{ s.endswith('>') }} {{ s.split('</think>')[-1] }} {{ ' x '.strip() }}|{{ '\\n\\nx\\n'.lstrip('\\n') }}|{{ 'x\\n\\n'.rstrip('\\n') }}|{{ s.replace('<', '[') }} {{ 'MiX'.upper() }} {{ 'MiX'.lower() }} {{ 'a b  c'.split() }}",
     R"({"s": "<think>a</think>b<tool>"})"},
    {"{% for x in items %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% endif %}{{ x }}{% endfor %}", R"({"items": [1, 2, 3, 4, 5]})"},
    {"{{ messages[0]['content'] }} {{ messages[0].content }} {{ messages[0].missing is defined }} {{ messages | selectattr('role', 'equalto', 'user') | map(attribute='content') | join('+') }}",
     R"({"messages": [{"role": "user", "content": "a"}, {"role": "bot", "content": "b"}, {"role": "user", "content": "c"}]})"},
    {"{{ 1.0 }} {{ 100.0 }} {{ 1e16 }} {{ 1.5e-7 }} {{ -0.0 }} {{ 123456789.125 }} {{ [1.0, 'x', none, true] }} {{ {'a': 'it\\'s'} }}", "{}"},
    {"{{ items | sort | join(',') }} {{ words | sort | join(',') }} {{ items | max }} {{ items | min }} {{ items | sum }} {{ items | unique | list }} {{ items | reverse | list }}",
     R"({"items": [3, 1, 2, 3], "words": ["b", "A", "c"]})"},
    // Whitespace control: trim_blocks, lstrip_blocks and the - and + markers.
    {"line\n  {% if true %}\n    kept\n  {% endif %}\nend\n{# note #}\nafter {{- ' tight' -}} \n  x {%+ if true %}plus{% endif %}\n{%- if true %} minus{% endif -%}  \n  tail",
     "{}"},
    {"{% set greeting %}Hello {{ name }}{% endset %}{{ greeting | upper }}\n{% for c in 'ab' %}\n  - {{ c }}\n{% endfor %}", R"({"name": "Zoë"})"},
    {"{{ raise_exception('Conversation roles must alternate') if bad else 'fine' }}", R"({"bad": false})"},
    {"{{ [3, 1, 2] | sort(reverse=true) }} {{ 'a,b'.split(',') | map('upper') | join }} {{ -3 | abs }} {{ 2 ** -1 }} {{ 10 / 4 }} {{ 7 // 2.0 }} {{ -7 % 2.5 }} {{ 0.1 * 3 }} {{ 1e300 * 1e10 }}",
     "{}"},
    {"{% macro inner(x) %}<{{ x }}|{{ suffix }}>{% endmacro %}{% macro outer(y) %}{{ inner(y ~ '!') }}{% endmacro %}{{ outer('hi') }}{% set a, b = 1, 2 %} {{ a }}{{ b }}",
     R"({"suffix": "s"})"},
    {"{% for m in messages if m.role != 'system' %}{{ loop.index }}:{{ m.role }}{% if loop.previtem is defined %}<{{ loop.previtem.role }}{% endif %} {% endfor %}",
     R"({"messages": [{"role": "system"}, {"role": "user"}, {"role": "assistant"}]})"},
    {"{{ text | tojson }} {{ 'straße' | upper }} {{ '  a  ' | trim('a ') }} {{ 'x'.join(['a', 'b']) }} {{ 'abc'.find('c') }} {{ 'a-b-c'.split('-', 1) }} {{ 'hello wORLD'.title() }} {{ 'hello' | capitalize }}",
     R"({"text": "tab\t, bell\u0007, quote\", slash\\, emoji 😀, nul-free"})"},
    {"{{ [1, 2, 3] | sum }} {{ ['b', 'a'] | max }} {{ 'x' if '' else 'y' }} {{ ns_missing }}|{{ [] | first }}|{{ 3 is odd }}{{ 4 is even }}{{ 6 is divisibleby(3) }}{{ 'abc' is lower }}{{ none is sameas none }}{{ messages | length > 0 }}",
     "{}"},
    {"{% for x in 'añb' %}[{{ x }}]{% endfor %} {{ {'b': 1, 'a': [2, {'c': none}]} }} {{ none | default('x') }} {{ missing is defined }} {{ d | dictsort }} {{ 1 if missing is none }}",
     R"({"d": {"b": 2, "A": 1}})"},
    // Integers above the signed 64-bit range stay exact integers; dicts keep the order given.
    {"{{ big | tojson }} {{ big }} {{ [big, small] | tojson }} {{ big > small }} {{ big == 18446744073709551615 }} {{ big is integer }} {{ big | int }} {{ big | abs }} {{ big | string | length }} {{ big + 0.0 }}",
     R"({"big": 18446744073709551615, "small": 9223372036854775807})"},
    {"{{ tool | tojson }}|{{ tool }}|{% for k, v in tool.function.parameters.properties | items %}{{ k }},{% endfor %}|{{ tool.function.parameters.properties | list }}",
     R"({"tool": {"type": "function", "function": {"name": "f", "description": "d", "parameters": {"type": "object", "properties": {"zeta": {}, "alpha": {}}, "required": ["zeta"]}}}})"},
    // Newlines in the template are normalised and one final newline is dropped.
    {"a\r\nb\rc{{ 'd\r\n' }}\n\n", "{}"},
    {"{% if true %}\r\n  x\r\n{% endif %}\r\n", "{}"},
};

// Sends the whole table to the reference in a single request, then renders the rows here one by
// one and pairs the results by index. A new row needs no other change as long as both renderers
// accept it; a template that is meant to fail belongs in one of the tests further down.
TEST(KORVELChatTemplateTests, SubsetRendersLikeReference) {
    KORVEL_REQUIRE_FIXTURES();
    // The shared template and configuration are null because each case carries its own template.
    json request = {{"template", nullptr}, {"config", nullptr}, {"cases", json::array()}};
    for (const Case& c : cases) {
        json variables = json::parse(c.variables);
        // The oracle sets messages, tools and add_generation_prompt itself; pass the rest as context.
        json messages = variables.contains("messages") ? variables["messages"] : json::array();
        // The messages travel in a field of their own, so they leave the context here, after they
        // have been copied. Erasing a key that is absent does nothing, so rows without messages
        // need no special case.
        variables.erase("messages");
        request["cases"].push_back({{"template", c.source}, {"messages", messages}, {"context", variables}});
    }
    const json expected = korvel::test::runTemplateOracle(request);
    // The loop below uses the row number as the index into the results, so a different count has
    // to end the test before anything is compared.
    ASSERT_EQ(expected.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no names, so a failure in this pass is reported with the template text
        // instead.
        SCOPED_TRACE(cases[i].source);
        // Each row has to render in the reference. If one does not, the dump shows what came back,
        // and the assertion ends the whole test, so the rows after it are not compared in that
        // run.
        ASSERT_TRUE(expected[i].contains("text")) << expected[i].dump();
        json variables = json::parse(cases[i].variables);
        // The local render has to see the variables the reference sets for itself. Null is not the
        // same as absent: a name set to null still counts as defined in a template, so dropping
        // one of these lines could change what a row prints.
        variables["documents"] = nullptr;
        variables["tools"] = nullptr;
        variables["add_generation_prompt"] = true;
        // Mirrors the empty list put in the request for rows without messages. The row that prints
        // "messages | length > 0" depends on it, since the name would otherwise be undefined here.
        if (!variables.contains("messages")) variables["messages"] = json::array();
        try {
            // The constructor parses and render evaluates. Both run inside the try, so an Error
            // from either is recorded against this row and the loop goes on to the next one.
            EXPECT_EQ(KORVELChatTemplate(cases[i].source).render(variables), expected[i]["text"].get<std::string>());
        } catch (const Error& error) {
            ADD_FAILURE() << error.description();
        }
    }
}

// Parses and renders the template and returns the kind of the error that stops it, whichever of
// the two steps throws. Only KORVELChatTemplateError is caught; another exception type leaves the
// helper and fails the calling test.
KORVELChatTemplateError::Kind failureKind(const char* source, const json& variables = json::object(), KORVELChatTemplateLimits limits = {}) {
    try {
        KORVELChatTemplate(source, limits).render(variables);
    } catch (const KORVELChatTemplateError& error) {
        return error.kind();
    }
    // Reached only when nothing was thrown. The failure is recorded here because the value
    // returned next is a kind that some callers expect, and their comparison alone would then
    // pass.
    ADD_FAILURE() << "rendering succeeded: " << source;
    return KORVELChatTemplateError::Kind::render;
}

// The empty message list makes the condition true, so the template raises its own error. The
// message is the text exactly as the template gave it, while the description puts a fixed sentence
// in front of it.
TEST(KORVELChatTemplateTests, RaiseExceptionSurfacesItsMessage) {
    try {
        KORVELChatTemplate("{% if messages | length == 0 %}{{ raise_exception('No messages given.') }}{% endif %}").render({{"messages", json::array()}});
        FAIL() << "expected an error";
    } catch (const KORVELChatTemplateError& error) {
        EXPECT_EQ(error.kind(), KORVELChatTemplateError::Kind::raisedException);
        EXPECT_EQ(error.message(), "No messages given.");
        EXPECT_EQ(error.description(), "The chat template refused the conversation: No messages given.");
    }
}

// Each check names the limit that has to stop the template, not just that it fails. Calls that
// pass no limits run under the defaults, so lowering or raising a default can change which limit
// is met first.
TEST(KORVELChatTemplateTests, LimitsStopHostileTemplates) {
    using Kind = KORVELChatTemplateError::Kind;
    // Nested loops that would run for 10^10 iterations stop at the step limit.
    EXPECT_EQ(failureKind("{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}"), Kind::stepLimitExceeded);
    // A range too large to build is refused before it is built.
    EXPECT_EQ(failureKind("{% for a in range(1000000000000) %}{% endfor %}"), Kind::stepLimitExceeded);
    // Unbounded recursion stops at the call depth.
    EXPECT_EQ(failureKind("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"), Kind::recursionLimitExceeded);
    // A string that doubles itself stops at the size limit long before memory runs out.
    EXPECT_EQ(failureKind("{% set ns = namespace(s='xxxxxxxx') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s }}"),
              Kind::outputLimitExceeded);
    // A single operator asks for 10^11 characters here, with no loop to use up steps, so the size
    // has to be held in check inside the repetition itself.
    EXPECT_EQ(failureKind("{{ 'x' * 100000000000 }}"), Kind::outputLimitExceeded);
    KORVELChatTemplateLimits small;
    small.maximumOutputBytes = 10;
    // Twenty passes would write 40 bytes. Five passes fill the 10 bytes allowed, and the sixth
    // goes over.
    EXPECT_EQ(failureKind("{% for i in range(20) %}ab{% endfor %}", json::object(), small), Kind::outputLimitExceeded);
    // Puts the output limit back to its default before the step limit is lowered. With 10 bytes
    // still in force, the next template would pass that size in its sixth pass and might report
    // the wrong kind.
    small = {};
    small.maximumSteps = 50;
    // Forty passes alone stay below 50 steps, so this holds only if more than the passes
    // themselves is counted.
    EXPECT_EQ(failureKind("{% for i in range(40) %}{{ i }}{{ i }}{% endfor %}", json::object(), small), Kind::stepLimitExceeded);
    // A list wrapped in itself on every iteration stops at the nesting limit, and a namespace
    // cannot be made to contain itself: printing either would recurse without end.
    EXPECT_EQ(failureKind("{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}"),
              Kind::recursionLimitExceeded);
    // The list would hold the namespace that holds the list. The expected kind is render, not the
    // recursion limit expected for the growing list above, so the two cases stay distinct.
    EXPECT_EQ(failureKind("{% set ns = namespace() %}{% set ns.me = [ns] %}{{ ns }}"), Kind::render);
    // Absurd nesting is refused while parsing, before the C++ stack is at risk.
    const std::string nested = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
    // The text is built at run time, and the pointer stays valid during the call because the
    // string is a local that outlives it. Nesting in the source gives the same kind as macros that
    // call themselves too deeply.
    EXPECT_EQ(failureKind(nested.c_str()), Kind::recursionLimitExceeded);
}

// Fixes which mistakes count as syntax and which as render errors. Unknown filters and tests
// belong to syntax although they are only names, while a missing method or attribute on a value
// belongs to render.
TEST(KORVELChatTemplateTests, RefusesSyntaxAndTypeErrors) {
    using Kind = KORVELChatTemplateError::Kind;
    // A template that must fail and the kind of error it must fail with.
    struct Failure {
        const char* source;
        Kind kind;
    };
    // The last row holds two numbers that are out of range: 1e999 is above the largest double, and
    // the index of twenty nines is above the largest 64-bit integer. The row expects a syntax
    // error without telling which of them causes it.
    const Failure failures[] = {
        {"{% if x %}unterminated", Kind::syntax},
        {"{{ x ", Kind::syntax},
        {"{% include 'other.jinja' %}", Kind::syntax},
        {"{{ x | no_such_filter }}", Kind::syntax},
        {"{{ x is no_such_test }}", Kind::syntax},
        {"{% endfor %}", Kind::syntax},
        {"{{ 'unterminated }}", Kind::syntax},
        {"{{ undefined_value.attribute }}", Kind::render},
        {"{{ 1 + 'a' }}", Kind::render},
        {"{{ 1 // 0 }}", Kind::render},
        {"{% set x = 1 %}{% set x.y = 2 %}", Kind::render},
        {"{% for x in none %}{% endfor %}", Kind::render},
        {"{{ [1, 2].append(3) }}", Kind::render},
        {"{{ ''.__class__ }}", Kind::render},
        {"{{ 1e999 }}{{ x.99999999999999999999 }}", Kind::syntax},
    };
    // No variables are passed, so x is undefined wherever a row uses it. The expectation does not
    // end the loop, so one run reports every row that differs.
    for (const Failure& failure : failures) EXPECT_EQ(failureKind(failure.source), failure.kind) << failure.source;

    try {
        KORVELChatTemplate("line one\n{% if %}");
        FAIL();
    } catch (const KORVELChatTemplateError& error) {
        EXPECT_EQ(error.line(), 2);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix. The detail after the colon is left open and is printed when the check
        // fails.
        EXPECT_EQ(error.description().rfind("The chat template has a syntax error on line 2: ", 0), 0u) << error.description();
    }
}

}  // namespace
}  // namespace korvel
