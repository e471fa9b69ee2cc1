/*
 * Evaluates what a chat template expression can do with a Value: operators, subscripts, slices,
 * method calls and global functions. An attribute lookup can hand back a Callable that holds its
 * receiver and a method name, and callMethod later picks its branch by that name, so the name
 * tables at the top and the branches there have to agree. Functions that take an Evaluator report
 * steps or text sizes to it, which is how the template limits reach this code. Text is held as
 * UTF-8 bytes, while indexes, slices and reported positions count Unicode scalars, so several
 * branches decode before they compute.
 */
#include "KORVELTokenizers/JinjaBuiltins.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>

#include "KORVELTokenizers/JinjaPython.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers::jinja {

namespace {

using ErrorKind = KORVELChatTemplateError::Kind;

// Python's sequence * count; binaryOperation passes the sequence first whichever side of the
// operator it stood on. The cost is worked out and reported before anything is allocated: "ab"
// times 3 reports 6 bytes to checkSize, and a list of 2 items times 3 charges 6 steps.
Value repeat(Evaluator& evaluator, const Value& sequence, std::int64_t times) {
    // Zero and negative counts give an empty value of the same kind, so "ab" * -1 is an empty
    // string and not an error. The products below therefore cannot be negative.
    if (times <= 0) return sequence.isString() ? Value(std::string()) : Value(Array{});
    if (sequence.isString()) {
        const std::string& text = sequence.string();
        const auto bytes = static_cast<long double>(text.size()) * static_cast<long double>(times);
        // The product is formed in long double because size times count can pass 64 bits. Casting
        // a floating value that size_t cannot hold is undefined behaviour, so such a product has
        // to be refused before the cast that follows.
        if (bytes > static_cast<long double>(std::numeric_limits<std::size_t>::max() / 2)) throw KORVELChatTemplateError(ErrorKind::outputLimitExceeded);
        evaluator.checkSize(static_cast<std::size_t>(bytes));
        std::string out;
        out.reserve(static_cast<std::size_t>(bytes));
        for (std::int64_t i = 0; i < times; ++i) out += text;
        return Value(std::move(out));
    }
    const Array& items = sequence.array();
    const auto count = static_cast<long double>(items.size()) * static_cast<long double>(times);
    // Capped at 1e18 so that the cast to uint64_t stays in range however large the product is. The
    // charge must come first, as the copying loop has no check of its own.
    evaluator.step(static_cast<std::uint64_t>(std::min<long double>(count, 1e18L)));
    Array out;
    for (std::int64_t i = 0; i < times; ++i) out.insert(out.end(), items.begin(), items.end());
    return Value(std::move(out));
}

bool isDictMethod(std::string_view name) { return name == "items" || name == "keys" || name == "values" || name == "get"; }

// Must list exactly the string methods callMethod implements. A method added there but not here is
// unreachable through getAttribute, which would answer with undefined; the array size has to
// change along with the list.
bool isStringMethod(std::string_view name) {
    static constexpr std::array<std::string_view, 19> names = {
        "startswith", "endswith", "split", "strip", "lstrip", "rstrip", "replace", "upper", "lower", "title",
        "capitalize", "find", "count", "join", "splitlines", "isdigit", "isspace", "isalpha", "isalnum"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Packs the receiver and the method name into a Callable without running anything. Nothing is
// checked here, so callers pass only names that isDictMethod or isStringMethod accepted.
Value boundMethod(const Value& self, const std::string& name) {
    auto callable = std::make_shared<Callable>();
    callable->name = name;
    callable->self = self;
    return Value(std::shared_ptr<const Callable>(std::move(callable)));
}

}  // namespace

Array iterate(const Value& value) {
    if (value.isUndefined()) return {};
    if (value.isArray()) {
        Array items = value.array();
        // The copy loses its tuple mark, so the list filter, which returns this result directly,
        // turns a tuple into a list.
        items.tuple = false;
        return items;
    }
    if (value.isObject()) {
        Array keys;
        for (const auto& entry : value.objectValue().entries) keys.push_back(Value(entry.first));
        return keys;
    }
    if (value.isString()) {
        Array characters;
        const std::string& text = value.string();
        for (std::size_t position = 0; position < text.size();) {
            // Cuts at scalar boundaries and not at bytes: "né" gives the two items "n" and "é",
            // the second being a two-byte string.
            const std::size_t length = scalarWithLength(text, position).second;
            characters.push_back(Value(text.substr(position, length)));
            position += length;
        }
        return characters;
    }
    fail("'" + value.typeName() + "' object is not iterable");
}

// Resolves target.name. On a mapping the method names win over entries: for m = {"items": 3},
// m.items is the method, while m["items"] reaches the entry through getItem. A name that is not
// found gives an undefined value carrying that name, which a template can still test or replace
// with a default.
Value getAttribute(const Value& target, const std::string& name) {
    requireDefined(target);
    // Python's private and special attributes are the classic way out of a sandbox.
    if (!name.empty() && name[0] == '_') fail("access to attribute '" + name + "' is unsafe");
    if (target.isObject()) {
        if (isDictMethod(name)) return boundMethod(target, name);
        const Value* value = target.objectValue().find(name);
        return value ? *value : Value::undefined(name);
    }
    if (target.isNamespace()) {
        // A namespace has no methods, so an attribute called items or get is plain data here.
        const Value* value = target.namespaceValue().attributes.find(name);
        return value ? *value : Value::undefined(name);
    }
    if (target.isString() && isStringMethod(name)) return boundMethod(target, name);
    return Value::undefined(name);
}

// Resolves target[key]. Entries come before method names, the reverse of getAttribute, and a
// missing key or an index out of range gives undefined and not an error.
Value getItem(const Value& target, const Value& key) {
    requireDefined(target);
    if (target.isObject()) {
        // Entries are found by string only, so an integer key does not match its text: {"1":
        // "a"}[1] is undefined.
        if (!key.isString()) return Value::undefined(toPythonString(key));
        const Value* value = target.objectValue().find(key.string());
        if (value) return *value;
        return isDictMethod(key.string()) ? boundMethod(target, key.string()) : Value::undefined(key.string());
    }
    if (target.isNamespace()) return key.isString() ? getAttribute(target, key.string()) : Value::undefined(toPythonString(key));
    if ((target.isArray() || target.isString()) && isIntegral(key)) {
        std::int64_t index = key.integer();
        if (target.isArray()) {
            const auto size = static_cast<std::int64_t>(target.array().size());
            // Counts from the end: with 3 items, -1 becomes 2. The shift happens once, so -4
            // becomes -1 and is rejected by the range check that follows.
            if (index < 0) index += size;
            if (index < 0 || index >= size) return Value::undefined(toPythonString(key));
            return target.array()[static_cast<std::size_t>(index)];
        }
        // Decoded first so that the index counts scalars: "né!"[2] is "!", although that character
        // sits at byte 3.
        const std::u32string scalars = toScalars(target.string());
        const auto size = static_cast<std::int64_t>(scalars.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) return Value::undefined(toPythonString(key));
        return Value(fromScalars(std::u32string_view(scalars).substr(static_cast<std::size_t>(index), 1)));
    }
    if (key.isString()) return getAttribute(target, key.string());
    return Value::undefined(toPythonString(key));
}

// Implements target[start:stop:step] with Python's rules: bounds outside the sequence are clamped
// and do not fail. A string is decoded to scalars first, so a cut cannot land inside a multi-byte
// character.
Value slice(const Value& target, const Value& startValue, const Value& stopValue, const Value& stepValue) {
    requireDefined(target);
    if (!target.isArray() && !target.isString()) fail("'" + target.typeName() + "' object is not subscriptable");
    auto index = [](const Value& value, const char* what) -> std::optional<std::int64_t> {
        // An omitted bound, none and an undefined variable all mean "not given", and the caller
        // then picks a fallback that depends on the sign of the step.
        if (value.isNone() || value.isUndefined()) return std::nullopt;
        if (!isIntegral(value)) fail(std::string("slice ") + what + " must be an integer");
        return value.integer();
    };
    const std::int64_t step = index(stepValue, "step").value_or(1);
    // With a step of zero the loops below would never advance.
    if (step == 0) fail("slice step cannot be zero");
    std::u32string scalars;
    std::int64_t length = 0;
    if (target.isString()) {
        scalars = toScalars(target.string());
        length = static_cast<std::int64_t>(scalars.size());
    } else {
        length = static_cast<std::int64_t>(target.array().size());
    }
    // Maps a bound into the range the loops can walk. For length 5 and a positive step, -2 becomes
    // 3, -10 becomes 0 and 99 becomes 5; for a negative step, -10 becomes -1 and 99 becomes 4.
    // These limits keep the first index read inside the sequence.
    auto adjust = [&](std::optional<std::int64_t> value, std::int64_t fallback) {
        if (!value) return fallback;
        std::int64_t position = *value;
        if (position < 0) {
            position += length;
            if (position < 0) position = step < 0 ? -1 : 0;
        } else if (position >= length) {
            position = step < 0 ? length - 1 : length;
        }
        return position;
    };
    const std::int64_t start = adjust(index(startValue, "start"), step < 0 ? length - 1 : 0);
    // The fallback -1 means "just before the first item" and skips the shift for negative values,
    // whereas a stop of -1 written in the template becomes length - 1. So "abc"[::-1] walks 2, 1,
    // 0 and gives "cba", while "abc"[:-1] stops at 2 and gives "ab".
    const std::int64_t stop = adjust(index(stopValue, "stop"), step < 0 ? -1 : length);
    if (target.isString()) {
        std::u32string out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(scalars[static_cast<std::size_t>(i)]);
        return Value(fromScalars(out));
    }
    Array out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(target.array()[static_cast<std::size_t>(i)]);
    out.tuple = target.array().tuple;
    return Value(std::move(out));
}

// Handles the comparison operators; "not in" arrives as the single word "notin". Membership means
// substring for a string, an equal item for a list, and a key or attribute name for a mapping or
// namespace.
bool compare(const std::string& op, const Value& left, const Value& right) {
    if (op == "==") return equal(left, right);
    if (op == "!=") return !equal(left, right);
    if (op == "in" || op == "notin") {
        bool found = false;
        if (right.isString()) {
            if (!left.isString()) fail("'in <string>' requires string as left operand, not " + left.typeName());
            found = right.string().find(left.string()) != std::string::npos;
        } else if (right.isArray()) {
            found = std::any_of(right.array().begin(), right.array().end(), [&](const Value& item) { return equal(item, left); });
        } else if (right.isObject()) {
            // Keys are strings, so a left operand of another type is simply absent and raises no
            // error, unlike the substring case above.
            found = left.isString() && right.objectValue().find(left.string()) != nullptr;
        } else if (right.isNamespace()) {
            found = left.isString() && right.namespaceValue().attributes.find(left.string()) != nullptr;
        } else if (!right.isUndefined()) {
            // An undefined container falls past this branch and holds nothing, so "in" gives false
            // and "notin" gives true.
            fail("argument of type '" + right.typeName() + "' is not iterable");
        }
        return op == "in" ? found : !found;
    }
    // Equality and membership have returned by now, so an undefined operand is allowed with them
    // but is checked for before an ordering.
    requireDefined(left);
    requireDefined(right);
    if (op == "<") return less(left, right);
    if (op == ">") return less(right, left);
    if (op == "<=") return !less(right, left);
    if (op == ">=") return !less(left, right);
    fail("unknown comparison " + op);
}

// Applies an arithmetic or concatenation operator. Where an operator has both cases, the integer
// pair is tried before the general numeric one, so 2 + 3 stays the integer 5 while 2 + 3.0 is
// computed in double.
Value binaryOperation(Evaluator& evaluator, const std::string& op, const Value& left, const Value& right) {
    // Handled ahead of the requireDefined checks because "~" turns both sides into text, whatever
    // their type.
    if (op == "~") {
        std::string text = toPythonString(left);
        const std::string tail = toPythonString(right);
        evaluator.checkSize(text.size() + tail.size());
        return Value(text + tail);
    }
    requireDefined(left);
    requireDefined(right);
    const bool integers = isIntegral(left) && isIntegral(right);
    const bool numbers = left.isNumber() && right.isNumber();
    auto unsupported = [&]() -> Value {
        fail("unsupported operand type(s) for " + op + ": '" + left.typeName() + "' and '" + right.typeName() + "'");
    };
    if (op == "+") {
        // Computed in long double, where the sum of two 64-bit values cannot overflow as signed
        // addition could, and then handed to checkedInteger for the way back to 64 bits.
        // Subtraction and multiplication follow the same pattern.
        if (integers) return Value(checkedInteger(static_cast<long double>(left.integer()) + static_cast<long double>(right.integer())));
        if (numbers) return Value(left.number() + right.number());
        if (left.isString() && right.isString()) {
            evaluator.checkSize(left.string().size() + right.string().size());
            return Value(left.string() + right.string());
        }
        if (left.isArray() && right.isArray()) {
            evaluator.step(right.array().size());
            Array joined = left.array();
            joined.insert(joined.end(), right.array().begin(), right.array().end());
            return Value(std::move(joined));
        }
        return unsupported();
    }
    if (op == "-") {
        if (integers) return Value(checkedInteger(static_cast<long double>(left.integer()) - static_cast<long double>(right.integer())));
        if (numbers) return Value(left.number() - right.number());
        return unsupported();
    }
    if (op == "*") {
        if (integers) return Value(checkedInteger(static_cast<long double>(left.integer()) * static_cast<long double>(right.integer())));
        if (numbers) return Value(left.number() * right.number());
        if ((left.isString() || left.isArray()) && isIntegral(right)) return repeat(evaluator, left, right.integer());
        if ((right.isString() || right.isArray()) && isIntegral(left)) return repeat(evaluator, right, left.integer());
        return unsupported();
    }
    if (op == "/") {
        if (!numbers) return unsupported();
        // Tested explicitly because a floating division by zero yields infinity or NaN in C++ and
        // raises nothing. There is no integer branch for "/", so 7 / 2 is 3.5.
        if (right.number() == 0.0) fail("division by zero");
        return Value(left.number() / right.number());
    }
    if (op == "//") {
        if (integers) return Value(floorDivide(left.integer(), right.integer()));
        if (!numbers) return unsupported();
        if (right.number() == 0.0) fail("float floor division by zero");
        // Rounds down and not toward zero: -7.5 // 2 is floor(-3.75), which is -4.0.
        return Value(std::floor(left.number() / right.number()));
    }
    if (op == "%") {
        if (integers) return Value(floorModulo(left.integer(), right.integer()));
        if (!numbers) return unsupported();
        if (right.number() == 0.0) fail("float modulo");
        const double remainder = std::fmod(left.number(), right.number());
        // fmod takes the sign of the dividend, Python's % that of the divisor. For -7.5 % 2.0,
        // fmod gives -1.5; the signs differ, so 2.0 is added and the result is 0.5.
        return Value(remainder != 0.0 && ((remainder < 0) != (right.number() < 0)) ? remainder + right.number() : remainder);
    }
    if (op == "**") {
        // Negative exponents skip this branch and go to std::pow, so 2 ** -1 is 0.5.
        if (integers && right.integer() >= 0) {
            const std::int64_t base = left.integer();
            const std::int64_t exponent = right.integer();
            // Bases 0, 1 and -1 never grow, so the overflow test in the loop would not stop them
            // and a huge exponent would run in full. They are answered directly, with 0 ** 0 as 1.
            if (base == 0) return Value(exponent == 0 ? 1 : 0);
            if (base == 1) return Value(1);
            if (base == -1) return Value(exponent % 2 == 0 ? 1 : -1);
            // |base| >= 2, so at most 63 multiplications before the result leaves 64 bits.
            long double result = 1;
            for (std::int64_t i = 0; i < exponent; ++i) {
                result *= static_cast<long double>(base);
                // Checked on each turn so that a huge exponent ends early. The bound lies a little
                // above 2^63, about 9.22e18, and leaves the final range decision to
                // checkedInteger.
                if (std::fabs(result) > 9.3e18L) fail("integer overflow");
            }
            return Value(checkedInteger(result));
        }
        if (!numbers) return unsupported();
        return Value(std::pow(left.number(), right.number()));
    }
    fail("unknown operator " + op);
}

// Runs the method called `name` on self. Each argument can be given by position or by keyword, and
// `argument` yields a null pointer when it is absent, so a branch that requires one tests it
// before use.
Value callMethod(Evaluator& evaluator, const Value& self, const std::string& name, const std::vector<Value>& arguments,
                 const Keywords& keywords) {
    if (self.isObject()) {
        const Object& object = self.objectValue();
        if (name == "items") return itemsOf(object);
        if (name == "keys" || name == "values") {
            Array out;
            for (const auto& [key, value] : object.entries) out.push_back(name == "keys" ? Value(key) : value);
            return Value(std::move(out));
        }
        if (name == "get") {
            const Value* key = argument(arguments, keywords, 0, "key");
            const Value* fallback = argument(arguments, keywords, 1, "default");
            if (!key) fail("get needs a key");
            // A key that is not a string counts as missing. Without a default the answer is none
            // and not undefined, so m.get("x") passes the "defined" test while m["x"] does not.
            const Value* found = key->isString() ? object.find(key->string()) : nullptr;
            return found ? *found : (fallback ? *fallback : Value(nullptr));
        }
    }
    if (!self.isString()) fail("'" + self.typeName() + "' object has no method '" + name + "'");
    const std::string& text = self.string();
    if (name == "startswith" || name == "endswith") {
        const Value* affix = argument(arguments, keywords, 0, name == "startswith" ? "prefix" : "suffix");
        if (!affix) fail(name + " needs an argument");
        auto matches = [&](const Value& candidate) {
            if (!candidate.isString()) fail(name + " arguments must be strings");
            const std::string& value = candidate.string();
            // Needed before the subtraction in the endswith case: with a longer suffix,
            // text.size() - value.size() would wrap to a huge offset.
            if (value.size() > text.size()) return false;
            return name == "startswith" ? text.compare(0, value.size(), value) == 0 : text.compare(text.size() - value.size(), value.size(), value) == 0;
        };
        // A list or tuple of candidates matches when one of them does; an empty one gives false.
        if (affix->isArray()) return Value(std::any_of(affix->array().begin(), affix->array().end(), matches));
        return Value(matches(*affix));
    }
    if (name == "split") return split(text, argument(arguments, keywords, 0, "sep"), integerArgument(arguments, keywords, 1, "maxsplit", -1));
    if (name == "strip") return Value(strip(text, argument(arguments, keywords, 0, "chars"), true, true));
    if (name == "lstrip") return Value(strip(text, argument(arguments, keywords, 0, "chars"), true, false));
    if (name == "rstrip") return Value(strip(text, argument(arguments, keywords, 0, "chars"), false, true));
    if (name == "replace") {
        const Value* old = argument(arguments, keywords, 0, "old");
        const Value* replacement = argument(arguments, keywords, 1, "new");
        if (!old || !replacement || !old->isString() || !replacement->isString()) fail("replace needs two strings");
        return Value(replaceAll(evaluator, text, old->string(), replacement->string(), integerArgument(arguments, keywords, 2, "count", -1)));
    }
    if (name == "upper" || name == "lower") return Value(caseMapped(text, name == "upper"));
    if (name == "title") return Value(titled(text));
    if (name == "capitalize") return Value(capitalized(text));
    if (name == "find" || name == "count") {
        const Value* needle = argument(arguments, keywords, 0, "sub");
        if (!needle || !needle->isString()) fail(name + " needs a string");
        const std::string& value = needle->string();
        if (name == "find") {
            const std::size_t found = text.find(value);
            if (found == std::string::npos) return Value(-1);
            // The search works on bytes but the template expects a character position, so the
            // scalars before the match are counted: "né!".find("!") matches at byte 3 and returns
            // 2.
            return Value(static_cast<std::int64_t>(scalarCount(std::string_view(text).substr(0, found))));
        }
        // An empty needle matches before each character and at the end, so "abc" gives 4. It must
        // return here, because the loop below advances by the needle's size and would never move.
        if (value.empty()) return Value(static_cast<std::int64_t>(scalarCount(text) + 1));
        std::int64_t count = 0;
        // Resumes after the whole match, so matches do not overlap: "aaa".count("aa") is 1.
        for (std::size_t found = text.find(value); found != std::string::npos; found = text.find(value, found + value.size())) ++count;
        return Value(count);
    }
    if (name == "join") {
        const Value* items = argument(arguments, keywords, 0, "iterable");
        if (!items) fail("join needs an iterable");
        std::string out;
        bool first = true;
        for (const Value& item : iterate(*items)) {
            // Items are not converted here, unlike in the join filter: ",".join([1, 2]) fails,
            // while [1, 2] | join(",") gives "1,2".
            if (!item.isString()) fail("join expects strings, found " + item.typeName());
            if (!first) out += text;
            first = false;
            out += item.string();
            evaluator.checkSize(out.size());
        }
        return Value(std::move(out));
    }
    if (name == "splitlines") {
        Array lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                lines.push_back(Value(text.substr(start)));
                break;
            }
            lines.push_back(Value(text.substr(start, end - start)));
            // "\r\n" counts as one break. For "a\r\nb\n" the start moves from 0 to 3 and then to
            // 5, the text's size, so the result is ["a", "b"] with no empty line at the end.
            start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        }
        return Value(std::move(lines));
    }
    if (name == "isdigit" || name == "isspace" || name == "isalpha" || name == "isalnum") {
        // all_of is true for an empty range, but Python answers false for an empty string.
        if (text.empty()) return Value(false);
        const std::u32string scalars = toScalars(text);
        return Value(std::all_of(scalars.begin(), scalars.end(), [&](char32_t c) {
            if (name == "isspace") return isPythonSpace(c);
            const bool digit = c >= '0' && c <= '9';
            // Beyond ASCII, whatever is not a space counts as a letter, so "é" passes isalpha;
            // only 0 to 9 count as digits.
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x80 && !isPythonSpace(c));
            if (name == "isdigit") return digit;
            if (name == "isalpha") return alpha;
            return digit || alpha;
        }));
    }
    fail("'str' object has no method '" + name + "'");
}

// Calls one of the functions a template can use without a receiver. Any other name ends in the
// "not callable" error.
Value callGlobal(Evaluator& evaluator, const std::string& name, const std::vector<Value>& arguments, const Keywords& keywords) {
    if (name == "raise_exception") {
        const Value* message = argument(arguments, keywords, 0, "message");
        // Lets a template stop rendering on purpose. The separate error kind lets the caller tell
        // this from other failures, and the message is the template's own text.
        throw KORVELChatTemplateError(ErrorKind::raisedException, message ? toPythonString(*message) : std::string());
    }
    if (name == "range") {
        if (arguments.empty() || arguments.size() > 3) fail("range expects 1 to 3 arguments");
        for (const Value& value : arguments) {
            if (!isIntegral(value)) fail("range arguments must be integers");
        }
        std::int64_t start = 0;
        std::int64_t stop = 0;
        std::int64_t step = 1;
        if (arguments.size() == 1) {
            stop = arguments[0].integer();
        } else {
            start = arguments[0].integer();
            stop = arguments[1].integer();
            if (arguments.size() == 3) step = arguments[2].integer();
        }
        if (step == 0) fail("range() arg 3 must not be zero");
        // The difference is taken in long double because stop - start can overflow 64 bits.
        // range(0, 10, 3) gives ceil(3.33) = 4 items, 0, 3, 6 and 9; range(5, 0, -2) gives
        // ceil(2.5) = 3, namely 5, 3 and 1. A step that leads away from stop gives a negative
        // count, which becomes zero.
        long double count = std::ceil((static_cast<long double>(stop) - static_cast<long double>(start)) / static_cast<long double>(step));
        if (count < 0) count = 0;
        // Charged up front: a huge range is refused before it is built.
        evaluator.step(static_cast<std::uint64_t>(std::min<long double>(count, 1e18L)));
        Array items;
        items.reserve(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i) items.push_back(Value(start + i * step));
        return Value(std::move(items));
    }
    if (name == "namespace" || name == "dict") {
        Object object;
        for (const Value& value : arguments) {
            if (!value.isObject()) fail(name + " takes keyword arguments or a mapping");
            for (const auto& [key, item] : value.objectValue().entries) object.set(key, item);
        }
        // Set after the positional mappings, so for a key given both ways the keyword is applied
        // last.
        for (const auto& [key, value] : keywords) object.set(key, value);
        if (name == "dict") return Value::object(std::move(object));
        // Lives behind a shared_ptr because a namespace has an identity, which the "sameas" test
        // compares by address.
        auto space = std::make_shared<Namespace>();
        for (auto& [key, value] : object.entries) space->set(std::move(key), std::move(value));
        return Value(std::move(space));
    }
    if (name == "strftime_now") {
        const std::string format = stringArgument(arguments, keywords, 0, "format", "%Y-%m-%d");
        const std::time_t now = std::time(nullptr);
        // localtime_r fills this local struct, whereas localtime would return a buffer shared
        // between threads.
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[256];
        // strftime returns 0 when the text and its terminator do not fit the buffer, so a format
        // that expands past 255 bytes gives an empty string.
        const std::size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
        return Value(std::string(buffer, length));
    }
    fail("'" + name + "' is not callable");
}

}  // namespace korvel::tokenizers::jinja
