/*
 * Applies template filters and tests by name: applyFilter turns a subject into a new value, and
 * applyTest answers a yes or no question about it. Each is a chain of name checks that ends in an
 * error for an unknown name. The two work together: select, reject and their attr forms run
 * applyTest on each item, and map calls applyFilter again. Comparison tests and sum go through
 * compare and binaryOperation, so they follow the same rules as the operators. Filters that take
 * an attribute resolve it with attributePath.
 */
#include "KORVELTokenizers/JinjaBuiltins.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KORVELTokenizers/JinjaPython.h"
#include "KORVELTokenizers/UTF8.h"

// The filters and tests of the chat-template sandbox.
namespace korvel::tokenizers::jinja {

namespace {

// Sort key of the sort, unique, min, max and dictsort filters: strings compare without case
// unless asked otherwise.
Value sortKey(const Value& value, bool caseSensitive) {
    // Only the key is folded to lower case; the item itself keeps its spelling. "B" and "b" get
    // the same key, so unique keeps whichever of them came first.
    if (!caseSensitive && value.isString()) return Value(caseMapped(value.string(), false));
    return value;
}

// Follows a dotted path one part at a time through getItem: "function.args.0" looks up function,
// then args in that result, then index 0. A missing last part gives undefined, but a missing
// earlier part makes the next getItem start from an undefined target.
Value attributePath(const Value& item, const std::string& path) {
    Value current = item;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        // A part made only of digits becomes an integer index for lists and strings. The limit of
        // 17 digits keeps the number well within 64 bits, so stoll cannot throw; a longer run of
        // digits is looked up as a string.
        current = numeric && part.size() < 18 ? getItem(current, Value(static_cast<std::int64_t>(std::stoll(part)))) : getItem(current, Value(part));
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

// Accepts the text only if all of it is a decimal integer. Underscores are dropped, so "1_000"
// gives 1000. For "12.7" stoll stops after 2 of 4 characters, so nothing is returned and the int
// filter goes on to parseFloat.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::string trimmed = strip(text, nullptr, true, true);
    trimmed.erase(std::remove(trimmed.begin(), trimmed.end(), '_'), trimmed.end());
    if (trimmed.empty()) return std::nullopt;
    std::size_t used = 0;
    // stoll throws when there is no number and when the number does not fit in 64 bits; both cases
    // end as "no value".
    try {
        const long long value = std::stoll(trimmed, &used, 10);
        if (used == trimmed.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The floating counterpart, which leaves underscores in place. stod also reads "inf" and "nan", so
// a caller that needs a finite number has to check the result, as the int filter does.
std::optional<double> parseFloat(const std::string& text) {
    const std::string trimmed = strip(text, nullptr, true, true);
    if (trimmed.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
        const double value = std::stod(trimmed, &used);
        if (used == trimmed.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

bool applyTest(Evaluator& evaluator, const std::string& name, const Value& subject, const std::vector<Value>& arguments) {
    // Fetched on demand, so tests that take no argument never look at the list. The reference
    // points into `arguments` and is valid as long as that vector is.
    auto other = [&]() -> const Value& {
        if (arguments.empty()) fail("the test '" + name + "' needs an argument");
        return arguments[0];
    };
    if (name == "defined") return !subject.isUndefined();
    if (name == "undefined") return subject.isUndefined();
    if (name == "none") return subject.isNone();
    if (name == "boolean") return subject.isBool();
    if (name == "true") return subject.isBool() && subject.boolean();
    if (name == "false") return subject.isBool() && !subject.boolean();
    if (name == "integer") return subject.isAnyInteger();
    if (name == "float") return subject.isFloat();
    if (name == "number") return subject.isNumber();
    if (name == "string") return subject.isString();
    if (name == "mapping") return subject.isObject();
    // Undefined counts as iterable because iterate visits nothing for it, but it is not a
    // sequence.
    if (name == "iterable") return subject.isString() || subject.isArray() || subject.isObject() || subject.isUndefined();
    if (name == "sequence") return subject.isString() || subject.isArray() || subject.isObject();
    if (name == "callable") return subject.isCallable();
    if (name == "odd" || name == "even") {
        if (!isIntegral(subject)) fail("the test '" + name + "' needs an integer");
        // The remainder has to follow the divisor's sign: -3 is odd because its floor modulo by 2
        // is 1, where C++'s % would give -1. The outer comparison flips the answer for "even".
        return (floorModulo(subject.integer(), 2) == 1) == (name == "odd");
    }
    if (name == "divisibleby") {
        if (!isIntegral(subject) || !isIntegral(other())) fail("the test 'divisibleby' needs integers");
        return floorModulo(subject.integer(), other().integer()) == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==") return compare("==", subject, other());
    if (name == "ne" || name == "!=") return compare("!=", subject, other());
    if (name == "lt" || name == "lessthan" || name == "<") return compare("<", subject, other());
    if (name == "le" || name == "<=") return compare("<=", subject, other());
    if (name == "gt" || name == "greaterthan" || name == ">") return compare(">", subject, other());
    if (name == "ge" || name == ">=") return compare(">=", subject, other());
    if (name == "in") return compare("in", subject, other());
    if (name == "sameas") {
        const Value& value = other();
        // Identity is decided only for none, booleans and namespaces. Anything else gives false,
        // including two equal strings or numbers.
        if (subject.isNone() || value.isNone()) return subject.isNone() && value.isNone();
        if (subject.isBool() || value.isBool()) return subject.isBool() && value.isBool() && subject.boolean() == value.boolean();
        if (subject.isNamespace() && value.isNamespace()) return &subject.namespaceValue() == &value.namespaceValue();
        return false;
    }
    if (name == "lower" || name == "upper") {
        if (!subject.isString()) return false;
        const std::string& text = subject.string();
        // Text without any cased letter, such as "123" or an empty string, is the same in both
        // mappings and so is neither lower nor upper.
        const bool cased = caseMapped(text, true) != caseMapped(text, false);
        return cased && text == caseMapped(text, name == "upper");
    }
    (void)evaluator;
    fail("no test named '" + name + "'");
}

// Evaluates subject | name(arguments). Positions count from the first argument after the subject:
// in x | default("a"), "a" is position 0.
Value applyFilter(Evaluator& evaluator, const std::string& name, const Value& subject, const std::vector<Value>& arguments,
                  const Keywords& keywords) {
    if (name == "default" || name == "d") {
        const Value* fallback = argument(arguments, keywords, 0, "default_value");
        const bool boolean = boolArgument(arguments, keywords, 1, "boolean", false);
        // By default only undefined is replaced, so none, 0 and an empty string stay as they are.
        // With the second argument true, any value that is not truthy is replaced too.
        if (subject.isUndefined() || (boolean && !subject.truthy())) return fallback ? *fallback : Value(std::string());
        return subject;
    }
    if (name == "length" || name == "count") {
        if (subject.isUndefined()) return Value(0);
        // Counts characters and not bytes: "né" has length 2 although it takes 3 bytes.
        if (subject.isString()) return Value(static_cast<std::int64_t>(scalarCount(subject.string())));
        if (subject.isArray()) return Value(static_cast<std::int64_t>(subject.array().size()));
        if (subject.isObject()) return Value(static_cast<std::int64_t>(subject.objectValue().entries.size()));
        fail("object of type '" + subject.typeName() + "' has no len()");
    }
    if (name == "tojson") {
        const Value* indent = argument(arguments, keywords, 0, "indent");
        // Turns an invalid_argument from the serialization into a template error. Exceptions of
        // other types, such as one checkSize may raise, are not caught unless they derive from it.
        try {
            // Without an integer indent, -1 is passed on.
            std::string text = toJSONText(subject, indent && isIntegral(*indent) ? static_cast<int>(indent->integer()) : -1);
            evaluator.checkSize(text.size());
            return Value(std::move(text));
        } catch (const std::invalid_argument& error) {
            fail(error.what());
        }
    }
    if (name == "safe") return subject;
    if (name == "attr") return getAttribute(subject, stringArgument(arguments, keywords, 0, "name", {}));
    if (name == "items") {
        if (subject.isUndefined()) return Value(Array{});
        if (!subject.isObject()) fail("can only get item pairs from a mapping");
        return itemsOf(subject.objectValue());
    }
    if (name == "list") return Value(iterate(subject));
    if (name == "first" || name == "last") {
        if (subject.isUndefined()) return Value::undefined(name);
        // Goes through iterate, so first gives the first key of a mapping and the first character
        // of a string.
        const Array items = iterate(subject);
        if (items.empty()) return Value::undefined(name);
        return name == "first" ? items.front() : items.back();
    }
    if (name == "reverse") {
        if (subject.isString()) {
            // Reversed as scalars, because reversing the bytes would break each multi-byte
            // character.
            std::u32string scalars = toScalars(subject.string());
            std::reverse(scalars.begin(), scalars.end());
            return Value(fromScalars(scalars));
        }
        Array items = iterate(subject);
        std::reverse(items.begin(), items.end());
        return Value(std::move(items));
    }
    if (name == "join") {
        const std::string separator = stringArgument(arguments, keywords, 0, "d", {});
        const Value* attribute = argument(arguments, keywords, 1, "attribute");
        std::string out;
        bool first = true;
        for (const Value& item : iterate(subject)) {
            if (!first) out += separator;
            first = false;
            // Each item is converted to text, so numbers can be joined. With an attribute, the
            // value at that path is joined in place of the item.
            out += toPythonString(attribute && attribute->isString() ? attributePath(item, attribute->string()) : item);
            // Checked after each item, so a long join stops soon after passing the limit and not
            // once the whole text is built.
            evaluator.checkSize(out.size());
        }
        return Value(std::move(out));
    }
    if (name == "string") return Value(toPythonString(subject));
    if (name == "escape" || name == "e") return Value(htmlEscaped(toPythonString(subject)));
    if (name == "upper" || name == "lower") return Value(caseMapped(toPythonString(subject), name == "upper"));
    if (name == "capitalize") return Value(capitalized(toPythonString(subject)));
    if (name == "title") return Value(titled(toPythonString(subject)));
    if (name == "trim") return Value(strip(toPythonString(subject), argument(arguments, keywords, 0, "chars"), true, true));
    if (name == "replace") {
        const std::string text = toPythonString(subject);
        const Value* old = argument(arguments, keywords, 0, "old");
        const Value* replacement = argument(arguments, keywords, 1, "new");
        if (!old || !replacement) fail("replace needs two arguments");
        // Both operands are converted to text, unlike in the string method of the same name: 2024
        // | replace(20, 19) gives "1924".
        return Value(replaceAll(evaluator, text, toPythonString(*old), toPythonString(*replacement), integerArgument(arguments, keywords, 2, "count", -1)));
    }
    if (name == "int") {
        const Value* fallbackValue = argument(arguments, keywords, 0, "default");
        const Value fallback = fallbackValue ? *fallbackValue : Value(0);
        if (isIntegral(subject)) return Value(subject.integer());
        if (subject.isWideInteger()) return subject;
        if (subject.isFloat()) {
            // Infinity and NaN have no integer value, so they give the fallback.
            if (!std::isfinite(subject.number())) return fallback;
            return Value(checkedInteger(std::trunc(static_cast<long double>(subject.number()))));
        }
        if (subject.isString()) {
            // The integer parse comes first because a double holds only 53 bits exactly:
            // "9007199254740993" would lose its last digit on the way through parseFloat. Text
            // such as "12.7" fails the first parse and is truncated to 12 by the second.
            if (auto value = parseInteger(subject.string())) return Value(*value);
            if (auto value = parseFloat(subject.string()); value && std::isfinite(*value)) return Value(checkedInteger(std::trunc(*value)));
        }
        return fallback;
    }
    if (name == "float") {
        const Value* fallbackValue = argument(arguments, keywords, 0, "default");
        const Value fallback = fallbackValue ? *fallbackValue : Value(0.0);
        if (subject.isNumber()) return Value(subject.number());
        if (subject.isString()) {
            if (auto value = parseFloat(subject.string())) return Value(*value);
        }
        return fallback;
    }
    if (name == "abs") {
        if (isIntegral(subject)) {
            // The smallest 64-bit integer has no positive counterpart, so negating it would
            // overflow.
            if (subject.integer() == std::numeric_limits<std::int64_t>::min()) fail("integer overflow");
            return Value(subject.integer() < 0 ? -subject.integer() : subject.integer());
        }
        if (subject.isFloat()) return Value(std::fabs(subject.number()));
        if (subject.isWideInteger()) return subject;
        fail("bad operand type for abs(): '" + subject.typeName() + "'");
    }
    if (name == "round") {
        if (!subject.isNumber()) fail("round needs a number");
        const std::int64_t precision = integerArgument(arguments, keywords, 0, "precision", 0);
        const std::string method = stringArgument(arguments, keywords, 1, "method", "common");
        // Rounding happens at the requested digit by scaling up and back: 2.567 with precision 2
        // and method "floor" becomes 256.7, then 256, then 2.56. A negative precision makes the
        // scale a fraction and rounds to tens or hundreds.
        const double scale = std::pow(10.0, static_cast<double>(precision));
        const double scaled = subject.number() * scale;
        double rounded = 0;
        if (method == "floor") {
            rounded = std::floor(scaled);
        } else if (method == "ceil") {
            rounded = std::ceil(scaled);
        } else {
            rounded = std::nearbyint(scaled);  // half to even, as Python's round()
        }
        return Value(rounded / scale);
    }
    if (name == "indent") {
        const Value* widthValue = argument(arguments, keywords, 0, "width");
        // A string width is used as the indentation itself; a number means that many spaces. The
        // max with 0 is needed before the cast, since a negative width would turn into an enormous
        // size_t.
        const std::string indentation = widthValue && widthValue->isString() ? widthValue->string()
                                                                             : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, integerArgument(arguments, keywords, 0, "width", 4))), ' ');
        const bool first = boolArgument(arguments, keywords, 1, "first", false);
        const bool blank = boolArgument(arguments, keywords, 2, "blank", false);
        const std::string text = toPythonString(subject);
        std::string out;
        std::size_t start = 0;
        bool firstLine = true;
        // The <= lets the empty line after a final newline take part: for "a\n" the second pass
        // starts at 2, equal to the size, finds no newline and leaves through the break. Empty
        // text makes one such pass as well.
        while (start <= text.size()) {
            const std::size_t newline = text.find('\n', start);
            const std::string line = text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
            // By default the first line and empty lines are left alone: "a\n\nb" with width 2
            // becomes "a\n\n  b". Setting `blank` indents the empty line too.
            if ((!firstLine || first) && (blank || !line.empty())) out += indentation;
            out += line;
            if (newline == std::string::npos) break;
            out += '\n';
            start = newline + 1;
            firstLine = false;
            evaluator.checkSize(out.size());
        }
        return Value(std::move(out));
    }
    if (name == "sort" || name == "unique" || name == "min" || name == "max" || name == "dictsort") {
        const bool reverse = name == "sort" && boolArgument(arguments, keywords, 0, "reverse", false);
        // Sort takes "reverse" as its first argument, which pushes case_sensitive and attribute
        // one place further along than in the other filters of this group.
        const bool caseSensitive = boolArgument(arguments, keywords, name == "sort" ? 1 : 0, "case_sensitive", false);
        const Value* attribute = argument(arguments, keywords, name == "sort" ? 2 : 1, "attribute");
        // For dictsort the items are [key, value] pairs; a subject that is not a mapping gives an
        // empty result.
        Array items = name == "dictsort" ? (subject.isObject() ? itemsOf(subject.objectValue()).array() : Array{}) : iterate(subject);
        auto key = [&](const Value& item) {
            // Dictsort orders by the key, the first element of the pair, and does not use
            // `attribute`.
            if (name == "dictsort") return sortKey(item.array()[0], caseSensitive);
            return sortKey(attribute && attribute->isString() ? attributePath(item, attribute->string()) : item, caseSensitive);
        };
        evaluator.step(items.size());
        if (name == "unique") {
            Array out;
            std::vector<Value> seen;
            for (const Value& item : items) {
                const Value itemKey = key(item);
                // A linear search with equal, so the values only need to be comparable for
                // equality and not sortable. The first item with a given key is kept, in its
                // original place.
                if (std::none_of(seen.begin(), seen.end(), [&](const Value& value) { return equal(value, itemKey); })) {
                    seen.push_back(itemKey);
                    out.push_back(item);
                }
            }
            return Value(std::move(out));
        }
        // Stable, so items with equal keys keep their input order, which min relies on to return
        // the first of them. The key is worked out anew for each comparison.
        std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) { return less(key(a), key(b)); });
        if (name == "min") return items.empty() ? Value::undefined("min") : items.front();
        if (name == "max") {
            if (items.empty()) return Value::undefined("max");
            // Python's max keeps the first of equal items.
            std::size_t best = 0;
            // The list is already sorted, but its last item could be a later duplicate. For ["b",
            // "a", "B"] the order is a, b, B; "b" and "B" have equal keys, and the strict
            // comparison stays on "b".
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (less(key(items[best]), key(items[i]))) best = i;
            }
            return items[best];
        }
        if (reverse) std::reverse(items.begin(), items.end());
        return Value(std::move(items));
    }
    if (name == "sum") {
        const Value* attribute = argument(arguments, keywords, 0, "attribute");
        const Value* start = argument(arguments, keywords, 1, "start");
        // The start value decides what can be added: the default 0 suits numbers, while start=[]
        // joins lists, because each step is an ordinary "+".
        Value total = start ? *start : Value(0);
        for (const Value& item : iterate(subject)) {
            total = binaryOperation(evaluator, "+", total, attribute && attribute->isString() ? attributePath(item, attribute->string()) : item);
        }
        return total;
    }
    if (name == "map") {
        Array out;
        // An empty positional list is passed so that only a keyword can match. Otherwise
        // map("upper") would take "upper" for an attribute name and not for a filter.
        const Value* attribute = argument({}, keywords, 0, "attribute");
        if (attribute) {
            const Value* fallback = argument({}, keywords, 0, "default");
            for (const Value& item : iterate(subject)) {
                Value value = attributePath(item, toPythonString(*attribute));
                // The default replaces only undefined results; an attribute that holds none stays
                // none.
                out.push_back(value.isUndefined() && fallback ? *fallback : value);
            }
            return Value(std::move(out));
        }
        if (arguments.empty() || !arguments[0].isString()) fail("map needs a filter name or an attribute");
        const std::string filter = arguments[0].string();
        // What follows the filter name is passed to that filter for each item: ["cat"] |
        // map("replace", "c", "b") gives ["bat"].
        const std::vector<Value> rest(arguments.begin() + 1, arguments.end());
        for (const Value& item : iterate(subject)) {
            evaluator.step(1);
            out.push_back(applyFilter(evaluator, filter, item, rest, {}));
        }
        return Value(std::move(out));
    }
    if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
        const bool byAttribute = name == "selectattr" || name == "rejectattr";
        const bool keep = name == "select" || name == "selectattr";
        // Index of the first argument not yet used. The attr forms consume the attribute name
        // first, then comes an optional test name, and the rest goes to the test: in
        // selectattr("role", "eq", "user") the test "eq" receives "user".
        std::size_t next = 0;
        std::string attribute;
        if (byAttribute) {
            if (arguments.empty() || !arguments[0].isString()) fail(name + " needs an attribute name");
            attribute = arguments[0].string();
            next = 1;
        }
        std::string test;
        if (next < arguments.size()) {
            if (!arguments[next].isString()) fail(name + " needs a test name");
            test = arguments[next].string();
            ++next;
        }
        const std::vector<Value> rest(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
        Array out;
        for (const Value& item : iterate(subject)) {
            evaluator.step(1);
            const Value probe = byAttribute ? attributePath(item, attribute) : item;
            // Without a test name the probe's own truth decides, so select drops empty strings,
            // zeros and none.
            const bool passed = test.empty() ? probe.truthy() : applyTest(evaluator, test, probe, rest);
            // The attribute is only probed; what is kept is the whole item.
            if (passed == keep) out.push_back(item);
        }
        return Value(std::move(out));
    }
    fail("no filter named '" + name + "'");
}

}  // namespace korvel::tokenizers::jinja
