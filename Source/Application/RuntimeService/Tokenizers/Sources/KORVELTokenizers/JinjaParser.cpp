/*
 * Turns the source of a chat template into a tree of statements and expressions by recursive
 * descent, rejecting unknown filter and test names on the way. parseTemplate hands the tokens to a
 * Parser, whose parseBody collects statements and calls parseStatement for a block tag, which
 * calls parseBody again for what that tag encloses. Expressions descend from parseExpression
 * through one method per precedence level, loosest first, down to parsePrimary. All of them share
 * one cursor into the token list and one depth counter, so each must leave the cursor just past
 * what it consumed. The first syntax error throws, and no partial tree is returned.
 */
#include "KORVELTokenizers/JinjaParser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "KORVELTokenizers/JinjaLexer.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"

namespace korvel::tokenizers::jinja {

namespace {

// A name absent from these lists fails the parse, even inside a branch that would not be rendered.
// The declared size must equal the number of names: too small does not compile, and too large
// leaves empty entries at the end, which would make an empty name count as known.
constexpr std::array<std::string_view, 34> knownFilters = {
    "abs", "capitalize", "count", "d", "default", "dictsort", "e", "escape", "first", "float", "indent", "int",
    "items", "join", "last", "length", "list", "lower", "map", "max", "min", "reject", "rejectattr", "replace",
    "reverse", "round", "safe", "select", "selectattr", "sort", "string", "sum", "title", "tojson"};
// isKnownFilter searches this array together with knownFilters, so a name may stand in either one
// and the order does not matter.
constexpr std::array<std::string_view, 4> moreFilters = {"trim", "unique", "upper", "attr"};

// Operators are listed beside words because parseFilters also takes a symbol as the name of a
// test, as in `x is == 3`.
constexpr std::array<std::string_view, 33> knownTests = {
    "!=", "<", "<=", "==", ">", ">=", "boolean", "callable", "defined", "divisibleby", "eq", "equalto", "even",
    "false", "float", "ge", "greaterthan", "gt", "in", "integer", "iterable", "le", "lessthan", "lower", "lt",
    "mapping", "ne", "none", "number", "odd", "sameas", "sequence", "string"};
constexpr std::array<std::string_view, 3> moreTests = {"true", "undefined", "upper"};

// Only name nodes count as a use: the attribute in `x.loop` and the keyword in `f(loop=1)` do not
// match "loop". Null children are normal, since a conditional without `else` and a slice with
// omitted bounds store them, hence the check before each dereference.
bool mentions(const Expression& expression, std::string_view name) {
    if (expression.kind == Expression::Kind::name && expression.name == name) return true;
    for (const auto& child : expression.children) {
        if (child && mentions(*child, name)) return true;
    }
    for (const auto& [key, value] : expression.keywords) {
        if (value && mentions(*value, name)) return true;
    }
    return false;
}

// Searches nested bodies too, and goes by spelling alone, without regard to scope. An inner loop
// that uses its own `loop` therefore also makes the answer true for the outer loop, which errs on
// the side of keeping the loop record.
bool mentions(const Body& body, std::string_view name) {
    for (const auto& statement : body) {
        for (const ExpressionPointer* expression : {&statement->expression, &statement->filter}) {
            if (*expression && mentions(**expression, name)) return true;
        }
        for (const auto& condition : statement->conditions) {
            if (mentions(*condition, name)) return true;
        }
        // Unlike conditions, which are filled only from parsed expressions, defaults hold null for
        // each macro parameter declared without a default.
        for (const auto& value : statement->defaults) {
            if (value && mentions(*value, name)) return true;
        }
        for (const auto& inner : statement->bodies) {
            if (mentions(inner, name)) return true;
        }
    }
    return false;
}

// Holds the tokens and the cursor for a single parse. It relies on a non-empty list whose last
// token is of kind `end`: current() indexes without a check, and parseBody stops at the end of the
// template only when it sees that token.
class Parser {
public:
    Parser(std::vector<Token> tokens, int maximumDepth) : tokens_(std::move(tokens)), maximumDepth_(maximumDepth) {}

    Body parseAll() {
        std::string terminator;
        Body body = parseBody({}, terminator);
        if (!terminator.empty()) fail("unexpected '" + terminator + "'");
        return body;
    }

private:
    // Guards the C++ stack against templates nested on purpose.
    struct DepthGuard {
        // A depth equal to the maximum is still accepted; one more throws. Levels are counted per
        // guarded call, not per visible bracket: `{{ 1 }}` needs 3 (parseBody, parseExpression,
        // parseUnary) and `{{ (1) }}` needs 5, as the parentheses enter parseExpression and
        // parseUnary once more. A new method that can recurse without passing through a guarded
        // one needs its own guard.
        explicit DepthGuard(Parser& parser) : parser_(parser) {
            if (++parser_.depth_ > parser_.maximumDepth_) {
                throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::recursionLimitExceeded, {}, parser_.current().line);
            }
        }
        ~DepthGuard() { --parser_.depth_; }
        Parser& parser_;
    };

    const Token& current() const { return tokens_[index_]; }
    // Looking past the end yields the last token instead of reading out of bounds.
    const Token& peek(std::size_t ahead = 1) const { return tokens_[std::min(index_ + ahead, tokens_.size() - 1)]; }
    // Stays on the last token once it is reached, so current() remains valid however often this is
    // called.
    void advance() {
        if (index_ + 1 < tokens_.size()) ++index_;
    }
    bool isSymbol(std::string_view symbol) const { return current().kind == Token::Kind::symbol && current().text == symbol; }
    bool isName(std::string_view name) const { return current().kind == Token::Kind::name && current().text == name; }
    // The skip methods consume the token only on a match and leave the cursor alone otherwise,
    // which lets callers use them as conditions for optional syntax.
    bool skipSymbol(std::string_view symbol) {
        if (!isSymbol(symbol)) return false;
        advance();
        return true;
    }
    bool skipName(std::string_view name) {
        if (!isName(name)) return false;
        advance();
        return true;
    }
    void expectSymbol(std::string_view symbol) {
        if (!skipSymbol(symbol)) fail("expected '" + std::string(symbol) + "'");
    }
    std::string expectName() {
        if (current().kind != Token::Kind::name) fail("expected a name");
        std::string name = current().text;
        advance();
        return name;
    }
    void expectBlockEnd() {
        if (current().kind != Token::Kind::blockEnd) fail("expected the end of the statement");
        advance();
    }
    // Reports the line of the current token, so call it before advancing past the offending one.
    // Being noreturn, it also lets methods such as parsePrimary end without a return statement.
    [[noreturn]] void fail(const std::string& message) const {
        throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::syntax, message, current().line);
    }

    // The line comes from wherever the cursor stands, so the moment of the call decides which line
    // the node reports. parseNot calls it before consuming `not` for that reason.
    ExpressionPointer make(Expression::Kind kind) {
        auto expression = std::make_unique<Expression>();
        expression->kind = kind;
        expression->line = current().line;
        return expression;
    }

    // Parses statements until a block tag whose keyword is one of `terminators`; that keyword is
    // consumed and returned in `terminator` (empty at the end of the template).
    Body parseBody(std::initializer_list<std::string_view> terminators, std::string& terminator) {
        // Each nested block takes one level here, so deeply nested `if` or `for` tags count
        // against the same limit as nested expressions.
        DepthGuard guard(*this);
        Body body;
        while (true) {
            // This reference stays valid after advance(), because only the cursor moves and the
            // token list is not modified. The output branch depends on that when it reads the line
            // of the opening tag.
            const Token& token = current();
            if (token.kind == Token::Kind::end) {
                terminator.clear();
                // Reaching the end is fine only for the outermost call, which passes no
                // terminators. Any other call is still waiting for its closing tag.
                if (terminators.size() != 0) fail("the template ends inside a block");
                return body;
            }
            if (token.kind == Token::Kind::text) {
                auto statement = std::make_unique<Statement>();
                statement->kind = Statement::Kind::text;
                statement->line = token.line;
                statement->text = token.text;
                body.push_back(std::move(statement));
                advance();
                continue;
            }
            if (token.kind == Token::Kind::variableBegin) {
                advance();
                auto statement = std::make_unique<Statement>();
                statement->kind = Statement::Kind::output;
                statement->line = token.line;
                statement->expression = parseTuple(true);
                if (current().kind != Token::Kind::variableEnd) fail("expected the end of the expression");
                advance();
                body.push_back(std::move(statement));
                continue;
            }
            if (token.kind != Token::Kind::blockBegin) fail("unexpected token");
            advance();
            const std::string keyword = expectName();
            // This test must come before parseStatement, which does not know the closing keywords.
            // A keyword that closes some other block, such as `endif` directly inside a `for`,
            // falls through and is rejected there as unsupported. On return the cursor stands
            // right after the keyword, so the caller can read the condition of an `elif` and must
            // consume the end of the tag itself.
            if (std::find(terminators.begin(), terminators.end(), keyword) != terminators.end()) {
                terminator = keyword;
                return body;
            }
            body.push_back(parseStatement(keyword));
        }
    }

    // Expects the keyword to be consumed already and the cursor on the token after it. Every
    // supported statement consumes its own end tag, so parseBody can continue directly with what
    // follows.
    StatementPointer parseStatement(const std::string& keyword) {
        auto statement = std::make_unique<Statement>();
        statement->line = current().line;
        std::string terminator;
        if (keyword == "if") {
            statement->kind = Statement::Kind::ifChain;
            statement->conditions.push_back(parseExpression(true));
            expectBlockEnd();
            while (true) {
                // conditions[i] belongs to bodies[i], and an `else` adds one body without a
                // condition. For `if a`, `elif b`, `else` this gives two conditions and three
                // bodies; without the `else` both counts are two.
                statement->bodies.push_back(parseBody({"elif", "else", "endif"}, terminator));
                if (terminator == "elif") {
                    statement->conditions.push_back(parseExpression(true));
                    expectBlockEnd();
                    continue;
                }
                expectBlockEnd();
                if (terminator == "else") {
                    statement->bodies.push_back(parseBody({"endif"}, terminator));
                    expectBlockEnd();
                }
                break;
            }
        } else if (keyword == "for") {
            statement->kind = Statement::Kind::forLoop;
            const bool parenthesised = skipSymbol("(");
            do {
                statement->targets.push_back(expectName());
            } while (skipSymbol(","));
            if (parenthesised) expectSymbol(")");
            if (!skipName("in")) fail("expected 'in'");
            // Conditionals are switched off here so that the `if` in `for x in items if x.ok` is
            // left for the loop filter. With them on, parseExpression would take it as `items if
            // x.ok`.
            statement->expression = parseTuple(false);
            if (skipName("if")) statement->filter = parseExpression(true);
            if (skipName("recursive")) fail("recursive loops are not supported");
            expectBlockEnd();
            statement->bodies.push_back(parseBody({"else", "endfor"}, terminator));
            expectBlockEnd();
            if (terminator == "else") {
                // The presence of a second body is what marks a loop with an `else` part;
                // bodies[0] is always the loop body.
                statement->bodies.push_back(parseBody({"endfor"}, terminator));
                expectBlockEnd();
            }
            // Building the loop record each iteration is most of a tight loop's cost.
            statement->usesLoopVariable = mentions(statement->bodies[0], "loop");
        } else if (keyword == "set") {
            statement->targets.push_back(expectName());
            // Either one dotted target, as in `set ns.count = 1`, or a comma-separated list of
            // plain names. The two forms cannot be mixed, because the list is read only when no
            // dot follows the first name.
            if (skipSymbol(".")) {
                statement->attribute = expectName();
            } else {
                while (skipSymbol(",")) statement->targets.push_back(expectName());
            }
            // The `=` alone separates an assignment from a block that captures its content up to
            // `endset`. The capturing form accepts just one plain name.
            if (skipSymbol("=")) {
                statement->kind = Statement::Kind::set;
                statement->expression = parseTuple(true);
                expectBlockEnd();
            } else {
                if (statement->targets.size() != 1 || !statement->attribute.empty()) fail("a set block takes one name");
                statement->kind = Statement::Kind::setBlock;
                expectBlockEnd();
                statement->bodies.push_back(parseBody({"endset"}, terminator));
                expectBlockEnd();
            }
        } else if (keyword == "macro") {
            statement->kind = Statement::Kind::macro;
            statement->text = expectName();
            expectSymbol("(");
            while (!isSymbol(")")) {
                statement->targets.push_back(expectName());
                // Pushed for every parameter, null when there is no default, so that defaults[i]
                // always matches targets[i]. `macro m(a, b=1)` gives targets a, b and defaults
                // null, 1.
                statement->defaults.push_back(skipSymbol("=") ? parseExpression(true) : nullptr);
                if (!skipSymbol(",")) break;
            }
            expectSymbol(")");
            expectBlockEnd();
            statement->bodies.push_back(parseBody({"endmacro"}, terminator));
            expectBlockEnd();
        } else if (keyword == "break" || keyword == "continue") {
            statement->kind = keyword == "break" ? Statement::Kind::breakLoop : Statement::Kind::continueLoop;
            expectBlockEnd();
        } else if (keyword == "generation") {
            statement->kind = Statement::Kind::block;
            expectBlockEnd();
            statement->bodies.push_back(parseBody({"endgeneration"}, terminator));
            expectBlockEnd();
        } else {
            fail("the statement '" + keyword + "' is not supported");
        }
        return statement;
    }

    // An expression, or several separated by commas (a tuple).
    ExpressionPointer parseTuple(bool allowConditional) {
        auto first = parseExpression(allowConditional);
        if (!isSymbol(",")) return first;
        auto tuple = make(Expression::Kind::tuple);
        tuple->children.push_back(std::move(first));
        while (skipSymbol(",")) {
            // Allows a trailing comma by checking for what may follow the tuple. The `if` matters
            // in a loop header such as `for x in a, b, if c`, where it starts the filter.
            if (current().kind == Token::Kind::variableEnd || current().kind == Token::Kind::blockEnd || isName("if")) break;
            tuple->children.push_back(parseExpression(allowConditional));
        }
        return tuple;
    }

    // Entry point for a complete expression. With allowConditional false an `if` is left unread
    // for the caller.
    ExpressionPointer parseExpression(bool allowConditional) {
        DepthGuard guard(*this);
        auto expression = parseOr();
        if (!allowConditional) return expression;
        // Children are value, condition, alternative, in that order, and the alternative is null
        // without an `else`. The recursive call after `else` takes further conditionals, so `a if
        // b else c if d else e` groups as `a if b else (c if d else e)`.
        while (skipName("if")) {
            auto conditional = make(Expression::Kind::conditional);
            auto condition = parseOr();
            ExpressionPointer otherwise;
            if (skipName("else")) otherwise = parseExpression(true);
            conditional->children.push_back(std::move(expression));
            conditional->children.push_back(std::move(condition));
            conditional->children.push_back(std::move(otherwise));
            expression = std::move(conditional);
        }
        return expression;
    }

    // Both operands are already parsed when the node is made, so its line is that of the token
    // following the right operand.
    ExpressionPointer binary(Expression::Kind kind, std::string op, ExpressionPointer left, ExpressionPointer right) {
        auto node = make(kind);
        node->name = std::move(op);
        node->children.push_back(std::move(left));
        node->children.push_back(std::move(right));
        return node;
    }

    // The loops here and in the levels below fold to the left: `a or b or c` becomes `(a or b) or
    // c`. Each level takes its operands from the next tighter one, and that alone sets the
    // precedence.
    ExpressionPointer parseOr() {
        auto left = parseAnd();
        while (skipName("or")) left = binary(Expression::Kind::logicalOr, "or", std::move(left), parseAnd());
        return left;
    }

    ExpressionPointer parseAnd() {
        auto left = parseNot();
        while (skipName("and")) left = binary(Expression::Kind::logicalAnd, "and", std::move(left), parseNot());
        return left;
    }

    // Binds looser than comparison, so `not a == b` negates the whole comparison. It recurses
    // directly for `not not a`, hence its own depth guard.
    ExpressionPointer parseNot() {
        if (isName("not")) {
            DepthGuard guard(*this);
            auto node = make(Expression::Kind::logicalNot);
            advance();
            node->children.push_back(parseNot());
            return node;
        }
        return parseCompare();
    }

    // A chain stays in one node instead of nesting: `a < b <= c` has operators `<`, `<=` and
    // children a, b, c, always one child more than operators. Without an operator the operand is
    // returned as it is.
    ExpressionPointer parseCompare() {
        auto first = parseMath1();
        ExpressionPointer node;
        while (true) {
            std::string op;
            if (current().kind == Token::Kind::symbol &&
                (current().text == "==" || current().text == "!=" || current().text == "<" || current().text == "<=" ||
                 current().text == ">" || current().text == ">=")) {
                op = current().text;
                advance();
            } else if (isName("in")) {
                op = "in";
                // Needs the lookahead because `not` belongs to the comparison only when `in`
                // follows; otherwise it must stay unread.
                advance();
            } else if (isName("not") && peek().kind == Token::Kind::name && peek().text == "in") {
                op = "notin";
                advance();
                advance();
            } else {
                break;
            }
            if (!node) {
                node = make(Expression::Kind::compare);
                node->children.push_back(std::move(first));
            }
            node->operators.push_back(op);
            node->children.push_back(parseMath1());
        }
        return node ? std::move(node) : std::move(first);
    }

    ExpressionPointer parseMath1() {
        auto left = parseConcat();
        while (isSymbol("+") || isSymbol("-")) {
            const std::string op = current().text;
            advance();
            left = binary(Expression::Kind::binary, op, std::move(left), parseConcat());
        }
        return left;
    }

    // `~` binds tighter than `+` and `-` but looser than `*`, so `a + b ~ c` groups as `a + (b ~
    // c)`.
    ExpressionPointer parseConcat() {
        auto left = parseMath2();
        while (skipSymbol("~")) left = binary(Expression::Kind::binary, "~", std::move(left), parseMath2());
        return left;
    }

    ExpressionPointer parseMath2() {
        auto left = parsePow();
        while (isSymbol("*") || isSymbol("/") || isSymbol("//") || isSymbol("%")) {
            const std::string op = current().text;
            advance();
            left = binary(Expression::Kind::binary, op, std::move(left), parsePow());
        }
        return left;
    }

    // Groups to the left like the other levels: `2 ** 3 ** 2` is read as `(2 ** 3) ** 2`, that is
    // 64 and not 512.
    ExpressionPointer parsePow() {
        auto left = parseUnary(true);
        while (skipSymbol("**")) left = binary(Expression::Kind::binary, "**", std::move(left), parseUnary(true));
        return left;
    }

    ExpressionPointer parseUnary(bool withFilter) {
        DepthGuard guard(*this);
        ExpressionPointer node;
        if (isSymbol("-") || isSymbol("+")) {
            node = make(Expression::Kind::unary);
            node->name = current().text;
            advance();
            // The operand is parsed without filters so that they apply to the signed value:
            // `-x|abs` is `(-x)|abs`. Attributes, subscripts and calls are still taken by the
            // inner call, so `-x.y` negates `x.y`.
            node->children.push_back(parseUnary(false));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        if (withFilter) node = parseFilters(std::move(node));
        return node;
    }

    // Starts from a literal node and changes its kind where needed. Parenthesised expressions are
    // the exception: they return the inner node or a new tuple and drop this one.
    ExpressionPointer parsePrimary() {
        const Token& token = current();
        auto node = make(Expression::Kind::literal);
        switch (token.kind) {
        case Token::Kind::name: {
            const std::string& name = token.text;
            if (name == "true" || name == "True") {
                node->value = Value(true);
            } else if (name == "false" || name == "False") {
                node->value = Value(false);
            } else if (name == "none" || name == "None") {
                node->value = Value(nullptr);
            } else {
                node->kind = Expression::Kind::name;
                node->name = name;
            }
            advance();
            return node;
        }
        case Token::Kind::string: {
            std::string text;
            // Adjacent string literals are joined, so `"a" "b"` yields the single value "ab".
            while (current().kind == Token::Kind::string) {
                text += current().text;
                advance();
            }
            node->value = Value(std::move(text));
            return node;
        }
        case Token::Kind::integer: {
            // Up to the unsigned 64-bit range, as the largest integers that data can bring.
            try {
                // std::stoull throws above the range, so 18446744073709551615 is accepted and
                // 18446744073709551616 is reported as a syntax error. A sign is handled as a unary
                // operator in parseUnary.
                node->value = Value::unsignedInteger(static_cast<std::uint64_t>(std::stoull(token.text)));
            } catch (const std::exception&) {
                fail("the number " + token.text + " is too large");
            }
            advance();
            return node;
        }
        case Token::Kind::floating:
            // strtod, unlike stod, gives infinity for an overflowing literal, as Python does.
            node->value = Value(std::strtod(token.text.c_str(), nullptr));
            advance();
            return node;
        case Token::Kind::symbol:
            if (skipSymbol("(")) {
                // `()` is an empty tuple, `(a)` is just a, and `(a,)` is a tuple of one.
                if (skipSymbol(")")) {
                    node->kind = Expression::Kind::tuple;
                    return node;
                }
                auto inner = parseExpression(true);
                if (isSymbol(",")) {
                    auto tuple = make(Expression::Kind::tuple);
                    tuple->children.push_back(std::move(inner));
                    while (skipSymbol(",")) {
                        if (isSymbol(")")) break;
                        tuple->children.push_back(parseExpression(true));
                    }
                    inner = std::move(tuple);
                }
                expectSymbol(")");
                return inner;
            }
            if (skipSymbol("[")) {
                node->kind = Expression::Kind::list;
                while (!isSymbol("]")) {
                    node->children.push_back(parseExpression(true));
                    if (!skipSymbol(",")) break;
                }
                expectSymbol("]");
                return node;
            }
            if (skipSymbol("{")) {
                // Keys and values alternate in children, so `{"a": 1, "b": 2}` gives four children
                // and entry i sits at 2i and 2i + 1. Duplicate keys are kept as written.
                node->kind = Expression::Kind::dict;
                while (!isSymbol("}")) {
                    node->children.push_back(parseExpression(true));
                    expectSymbol(":");
                    node->children.push_back(parseExpression(true));
                    if (!skipSymbol(",")) break;
                }
                expectSymbol("}");
                return node;
            }
            break;
        default: break;
        }
        fail("unexpected '" + token.text + "'");
    }

    // Wraps the node from the inside out: for `a.b[0]` the attribute node becomes the first child
    // of the subscript node.
    ExpressionPointer parsePostfix(ExpressionPointer node) {
        while (true) {
            if (isSymbol(".")) {
                advance();
                auto attribute = make(Expression::Kind::attribute);
                if (current().kind == Token::Kind::name) {
                    attribute->name = current().text;
                    advance();
                    attribute->children.push_back(std::move(node));
                    node = std::move(attribute);
                } else if (current().kind == Token::Kind::integer) {
                    auto index = make(Expression::Kind::literal);
                    // strtoll clamps on overflow and signals it only through errno, which a
                    // successful call does not reset, so an earlier ERANGE would otherwise be
                    // mistaken for a failure here.
                    errno = 0;
                    const long long number = std::strtoll(current().text.c_str(), nullptr, 10);
                    if (errno == ERANGE) fail("the index " + current().text + " is too large");
                    index->value = Value(static_cast<std::int64_t>(number));
                    advance();
                    attribute->kind = Expression::Kind::subscript;
                    attribute->children.push_back(std::move(node));
                    attribute->children.push_back(std::move(index));
                    node = std::move(attribute);
                } else {
                    fail("expected an attribute name");
                }
            } else if (isSymbol("[")) {
                advance();
                node = parseSubscript(std::move(node));
            } else if (isSymbol("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    // Expects the opening bracket to be consumed already. A plain index gives two children, target
    // and index.
    ExpressionPointer parseSubscript(ExpressionPointer target) {
        auto node = make(Expression::Kind::subscript);
        node->children.push_back(std::move(target));
        ExpressionPointer start;
        if (!isSymbol(":")) {
            start = parseExpression(true);
            if (skipSymbol("]")) {
                node->children.push_back(std::move(start));
                return node;
            }
        }
        node->kind = Expression::Kind::slice;
        expectSymbol(":");
        ExpressionPointer stop;
        ExpressionPointer step;
        if (!isSymbol("]") && !isSymbol(":")) stop = parseExpression(true);
        if (skipSymbol(":")) {
            if (!isSymbol("]")) step = parseExpression(true);
        }
        expectSymbol("]");
        // A slice always has four children: target, start, stop, step, with null for an omitted
        // part. `a[1:]` stores a, 1, null, null, so positions can be read without counting.
        node->children.push_back(std::move(start));
        node->children.push_back(std::move(stop));
        node->children.push_back(std::move(step));
        return node;
    }

    // Callers must push the callee, or the filtered or tested value, as children[0] first;
    // positional arguments then begin at children[1]. A trailing comma is allowed, and repeated
    // keywords are all kept in order.
    void parseArguments(Expression& node) {
        expectSymbol("(");
        while (!isSymbol(")")) {
            // Two tokens are needed to tell `f(a=1)` from `f(a)`, as both start with a name.
            if (current().kind == Token::Kind::name && peek().kind == Token::Kind::symbol && peek().text == "=") {
                std::string key = current().text;
                advance();
                advance();
                node.keywords.emplace_back(std::move(key), parseExpression(true));
            } else {
                if (!node.keywords.empty()) fail("a positional argument follows a keyword argument");
                node.children.push_back(parseExpression(true));
            }
            if (!skipSymbol(",")) break;
        }
        expectSymbol(")");
    }

    ExpressionPointer parseCall(ExpressionPointer callee) {
        auto node = make(Expression::Kind::call);
        node->children.push_back(std::move(callee));
        parseArguments(*node);
        return node;
    }

    // Filters, tests and calls on their results apply from left to right: `x|trim|length` has the
    // trim node as child of the length node. A `.` or `[` after a filter is not taken here, so
    // reading an attribute of a filtered value needs parentheses, as in `(x|first).name`.
    ExpressionPointer parseFilters(ExpressionPointer node) {
        while (true) {
            if (skipSymbol("|")) {
                auto filter = make(Expression::Kind::filter);
                filter->name = expectName();
                if (!isKnownFilter(filter->name)) fail("no filter named '" + filter->name + "'");
                filter->children.push_back(std::move(node));
                if (isSymbol("(")) parseArguments(*filter);
                node = std::move(filter);
            } else if (isName("is")) {
                advance();
                auto test = make(Expression::Kind::test);
                // `is not` is recorded as a flag on the test, so no separate logicalNot node is
                // created.
                test->negated = skipName("not");
                if (current().kind == Token::Kind::name) {
                    test->name = expectName();
                } else if (current().kind == Token::Kind::symbol) {
                    test->name = current().text;
                    advance();
                } else {
                    fail("expected a test name");
                }
                if (!isKnownTest(test->name)) fail("no test named '" + test->name + "'");
                test->children.push_back(std::move(node));
                if (isSymbol("(")) {
                    parseArguments(*test);
                } else if ((current().kind == Token::Kind::name && !isName("else") && !isName("or") && !isName("and") &&
                            !isName("if") && !isName("in") && !isName("not") && !isName("is")) ||
                           current().kind == Token::Kind::string || current().kind == Token::Kind::integer ||
                           current().kind == Token::Kind::floating || isSymbol("[") || isSymbol("{")) {
                    // Only a primary with its postfixes is read, so in `n is divisibleby 3 + 1`
                    // the argument is 3 and the addition applies to the result of the test.
                    auto argument = parsePostfix(parsePrimary());
                    test->children.push_back(std::move(argument));
                }
                node = std::move(test);
            } else if (isSymbol("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    int depth_ = 0;
    int maximumDepth_;
};

}  // namespace

// The comparison is exact and case-sensitive.
bool isKnownFilter(std::string_view name) {
    return std::find(knownFilters.begin(), knownFilters.end(), name) != knownFilters.end() ||
           std::find(moreFilters.begin(), moreFilters.end(), name) != moreFilters.end();
}

bool isKnownTest(std::string_view name) {
    return std::find(knownTests.begin(), knownTests.end(), name) != knownTests.end() ||
           std::find(moreTests.begin(), moreTests.end(), name) != moreTests.end();
}

// The parser lives only for this call, while the returned tree owns its nodes and text. Errors
// from tokenize reach the caller before any parsing starts.
Body parseTemplate(std::string_view source, int maximumDepth) { return Parser(tokenize(source), maximumDepth).parseAll(); }

}  // namespace korvel::tokenizers::jinja
