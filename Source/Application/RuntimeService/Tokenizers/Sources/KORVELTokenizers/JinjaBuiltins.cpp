#include "KORVELTokenizers/JinjaBuiltins.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers::jinja {

namespace {

using ErrorKind = KORVELChatTemplateError::Kind;

[[noreturn]] void fail(const std::string& message) { throw KORVELChatTemplateError(ErrorKind::render, message); }

void requireDefined(const Value& value) {
    if (value.isUndefined()) fail("'" + value.undefinedName() + "' is undefined");
}

// Python's str.isspace() scalars.
bool isPythonSpace(char32_t c) { return isWhitespace(c) || (c >= 0x1C && c <= 0x1F); }

const Value* argument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name) {
    if (index < arguments.size()) return &arguments[index];
    for (const auto& [key, value] : keywords) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::string stringArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name,
                           std::string fallback) {
    const Value* value = argument(arguments, keywords, index, name);
    if (!value || value->isNone()) return fallback;
    if (!value->isString()) fail("the argument '" + std::string(name) + "' must be a string");
    return value->string();
}

std::int64_t integerArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name,
                             std::int64_t fallback) {
    const Value* value = argument(arguments, keywords, index, name);
    if (!value || value->isNone()) return fallback;
    if (!value->isInteger() && !value->isBool()) fail("the argument '" + std::string(name) + "' must be an integer");
    return value->integer();
}

bool boolArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name, bool fallback) {
    const Value* value = argument(arguments, keywords, index, name);
    return value ? value->truthy() : fallback;
}

std::string caseMapped(const std::string& text, bool upper) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    if (upper) {
        value.toUpper(icu::Locale::getRoot());
    } else {
        value.toLower(icu::Locale::getRoot());
    }
    std::string out;
    value.toUTF8String(out);
    return out;
}

std::string strip(const std::string& text, const Value* characters, bool left, bool right) {
    std::u32string scalars = toScalars(text);
    std::u32string set;
    const bool whitespace = !characters || characters->isNone();
    if (!whitespace) {
        if (!characters->isString()) fail("strip arguments must be strings");
        set = toScalars(characters->string());
    }
    auto strippable = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    if (left) {
        while (begin < end && strippable(scalars[begin])) ++begin;
    }
    if (right) {
        while (end > begin && strippable(scalars[end - 1])) --end;
    }
    return fromScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

Value split(const std::string& text, const Value* separator, std::int64_t maximum) {
    Array parts;
    if (!separator || separator->isNone()) {
        // Runs of whitespace separate; leading and trailing whitespace give no empty parts.
        const std::u32string scalars = toScalars(text);
        std::size_t position = 0;
        while (position < scalars.size()) {
            while (position < scalars.size() && isPythonSpace(scalars[position])) ++position;
            if (position >= scalars.size()) break;
            if (maximum >= 0 && static_cast<std::int64_t>(parts.size()) == maximum) {
                std::size_t end = scalars.size();
                while (end > position && isPythonSpace(scalars[end - 1])) --end;
                parts.push_back(Value(fromScalars(std::u32string_view(scalars).substr(position, end - position))));
                break;
            }
            const std::size_t start = position;
            while (position < scalars.size() && !isPythonSpace(scalars[position])) ++position;
            parts.push_back(Value(fromScalars(std::u32string_view(scalars).substr(start, position - start))));
        }
        return Value(std::move(parts));
    }
    if (!separator->isString()) fail("split separator must be a string");
    const std::string& delimiter = separator->string();
    if (delimiter.empty()) fail("empty separator");
    std::size_t start = 0;
    while (true) {
        if (maximum >= 0 && static_cast<std::int64_t>(parts.size()) == maximum) break;
        const std::size_t found = text.find(delimiter, start);
        if (found == std::string::npos) break;
        parts.push_back(Value(text.substr(start, found - start)));
        start = found + delimiter.size();
    }
    parts.push_back(Value(text.substr(start)));
    return Value(std::move(parts));
}

std::string replaceAll(Evaluator& evaluator, const std::string& text, const std::string& old, const std::string& replacement,
                       std::int64_t count) {
    std::string out;
    std::int64_t done = 0;
    if (old.empty()) {
        // Python inserts the replacement before every character and at the end.
        const std::u32string scalars = toScalars(text);
        for (std::size_t i = 0; i <= scalars.size(); ++i) {
            if (count < 0 || done < count) {
                out += replacement;
                ++done;
            }
            if (i < scalars.size()) appendUTF8(out, scalars[i]);
            evaluator.checkSize(out.size());
        }
        return out;
    }
    std::size_t start = 0;
    while (count < 0 || done < count) {
        const std::size_t found = text.find(old, start);
        if (found == std::string::npos) break;
        out.append(text, start, found - start);
        out += replacement;
        evaluator.checkSize(out.size());
        start = found + old.size();
        ++done;
    }
    out.append(text, start, std::string::npos);
    evaluator.checkSize(out.size());
    return out;
}

std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::int64_t checkedInteger(long double value) {
    if (value > static_cast<long double>(std::numeric_limits<std::int64_t>::max()) ||
        value < static_cast<long double>(std::numeric_limits<std::int64_t>::min())) {
        fail("integer overflow");
    }
    return static_cast<std::int64_t>(value);
}

// Python's floor division and modulo on integers.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
    if (b == 0) fail("integer division or modulo by zero");
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) fail("integer overflow");
    std::int64_t quotient = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --quotient;
    return quotient;
}

std::int64_t floorModulo(std::int64_t a, std::int64_t b) {
    if (b == 0) fail("integer division or modulo by zero");
    if (b == -1) return 0;
    std::int64_t remainder = a % b;
    if (remainder != 0 && ((remainder < 0) != (b < 0))) remainder += b;
    return remainder;
}

bool isIntegral(const Value& value) { return value.isInteger() || value.isBool(); }

Value repeat(Evaluator& evaluator, const Value& sequence, std::int64_t times) {
    if (times <= 0) return sequence.isString() ? Value(std::string()) : Value(Array{});
    if (sequence.isString()) {
        const std::string& text = sequence.string();
        const auto bytes = static_cast<long double>(text.size()) * static_cast<long double>(times);
        if (bytes > static_cast<long double>(std::numeric_limits<std::size_t>::max() / 2)) throw KORVELChatTemplateError(ErrorKind::outputLimitExceeded);
        evaluator.checkSize(static_cast<std::size_t>(bytes));
        std::string out;
        out.reserve(static_cast<std::size_t>(bytes));
        for (std::int64_t i = 0; i < times; ++i) out += text;
        return Value(std::move(out));
    }
    const Array& items = sequence.array();
    const auto count = static_cast<long double>(items.size()) * static_cast<long double>(times);
    evaluator.step(static_cast<std::uint64_t>(std::min<long double>(count, 1e18L)));
    Array out;
    for (std::int64_t i = 0; i < times; ++i) out.insert(out.end(), items.begin(), items.end());
    return Value(std::move(out));
}

bool isDictMethod(std::string_view name) { return name == "items" || name == "keys" || name == "values" || name == "get"; }

bool isStringMethod(std::string_view name) {
    static constexpr std::array<std::string_view, 19> names = {
        "startswith", "endswith", "split", "strip", "lstrip", "rstrip", "replace", "upper", "lower", "title",
        "capitalize", "find", "count", "join", "splitlines", "isdigit", "isspace", "isalpha", "isalnum"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

Value boundMethod(const Value& self, const std::string& name) {
    auto callable = std::make_shared<Callable>();
    callable->name = name;
    callable->self = self;
    return Value(std::shared_ptr<const Callable>(std::move(callable)));
}

Value itemsOf(const Object& object) {
    Array items;
    items.reserve(object.entries.size());
    for (const auto& [key, value] : object.entries) items.push_back(Value::tuple(Array{Value(key), value}));
    return Value(std::move(items));
}

std::string capitalized(const std::string& text) {
    std::u32string scalars = toScalars(text);
    if (scalars.empty()) return text;
    const std::string first = caseMapped(fromScalars(std::u32string_view(scalars).substr(0, 1)), true);
    return first + caseMapped(fromScalars(std::u32string_view(scalars).substr(1)), false);
}

std::string titled(const std::string& text) {
    std::string out;
    bool previousCased = false;
    const std::u32string scalars = toScalars(text);
    for (const char32_t scalar : scalars) {
        const std::string one = fromScalars(std::u32string_view(&scalar, 1));
        const bool letter = caseMapped(one, true) != caseMapped(one, false);
        out += letter ? caseMapped(one, !previousCased) : one;
        previousCased = letter;
    }
    return out;
}

// Sort key of the sort, unique, min, max and dictsort filters: strings compare without case
// unless asked otherwise.
Value sortKey(const Value& value, bool caseSensitive) {
    if (!caseSensitive && value.isString()) return Value(caseMapped(value.string(), false));
    return value;
}

Value attributePath(const Value& item, const std::string& path) {
    Value current = item;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        current = numeric ? getItem(current, Value(static_cast<std::int64_t>(std::stoll(part)))) : getItem(current, Value(part));
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::string trimmed = strip(text, nullptr, true, true);
    trimmed.erase(std::remove(trimmed.begin(), trimmed.end(), '_'), trimmed.end());
    if (trimmed.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
        const long long value = std::stoll(trimmed, &used, 10);
        if (used == trimmed.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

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

Array iterate(const Value& value) {
    if (value.isUndefined()) return {};
    if (value.isArray()) {
        Array items = value.array();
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
            const std::size_t length = scalarWithLength(text, position).second;
            characters.push_back(Value(text.substr(position, length)));
            position += length;
        }
        return characters;
    }
    fail("'" + value.typeName() + "' object is not iterable");
}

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
        const Value* value = target.namespaceValue().attributes.find(name);
        return value ? *value : Value::undefined(name);
    }
    if (target.isString() && isStringMethod(name)) return boundMethod(target, name);
    return Value::undefined(name);
}

Value getItem(const Value& target, const Value& key) {
    requireDefined(target);
    if (target.isObject()) {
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
            if (index < 0) index += size;
            if (index < 0 || index >= size) return Value::undefined(toPythonString(key));
            return target.array()[static_cast<std::size_t>(index)];
        }
        const std::u32string scalars = toScalars(target.string());
        const auto size = static_cast<std::int64_t>(scalars.size());
        if (index < 0) index += size;
        if (index < 0 || index >= size) return Value::undefined(toPythonString(key));
        return Value(fromScalars(std::u32string_view(scalars).substr(static_cast<std::size_t>(index), 1)));
    }
    if (key.isString()) return getAttribute(target, key.string());
    return Value::undefined(toPythonString(key));
}

Value slice(const Value& target, const Value& startValue, const Value& stopValue, const Value& stepValue) {
    requireDefined(target);
    if (!target.isArray() && !target.isString()) fail("'" + target.typeName() + "' object is not subscriptable");
    auto index = [](const Value& value, const char* what) -> std::optional<std::int64_t> {
        if (value.isNone() || value.isUndefined()) return std::nullopt;
        if (!isIntegral(value)) fail(std::string("slice ") + what + " must be an integer");
        return value.integer();
    };
    const std::int64_t step = index(stepValue, "step").value_or(1);
    if (step == 0) fail("slice step cannot be zero");
    std::u32string scalars;
    std::int64_t length = 0;
    if (target.isString()) {
        scalars = toScalars(target.string());
        length = static_cast<std::int64_t>(scalars.size());
    } else {
        length = static_cast<std::int64_t>(target.array().size());
    }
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
            found = left.isString() && right.objectValue().find(left.string()) != nullptr;
        } else if (right.isNamespace()) {
            found = left.isString() && right.namespaceValue().attributes.find(left.string()) != nullptr;
        } else if (!right.isUndefined()) {
            fail("argument of type '" + right.typeName() + "' is not iterable");
        }
        return op == "in" ? found : !found;
    }
    requireDefined(left);
    requireDefined(right);
    if (op == "<") return less(left, right);
    if (op == ">") return less(right, left);
    if (op == "<=") return !less(right, left);
    if (op == ">=") return !less(left, right);
    fail("unknown comparison " + op);
}

Value binaryOperation(Evaluator& evaluator, const std::string& op, const Value& left, const Value& right) {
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
        if (right.number() == 0.0) fail("division by zero");
        return Value(left.number() / right.number());
    }
    if (op == "//") {
        if (integers) return Value(floorDivide(left.integer(), right.integer()));
        if (!numbers) return unsupported();
        if (right.number() == 0.0) fail("float floor division by zero");
        return Value(std::floor(left.number() / right.number()));
    }
    if (op == "%") {
        if (integers) return Value(floorModulo(left.integer(), right.integer()));
        if (!numbers) return unsupported();
        if (right.number() == 0.0) fail("float modulo");
        const double remainder = std::fmod(left.number(), right.number());
        return Value(remainder != 0.0 && ((remainder < 0) != (right.number() < 0)) ? remainder + right.number() : remainder);
    }
    if (op == "**") {
        if (integers && right.integer() >= 0) {
            const std::int64_t base = left.integer();
            const std::int64_t exponent = right.integer();
            if (base == 0) return Value(exponent == 0 ? 1 : 0);
            if (base == 1) return Value(1);
            if (base == -1) return Value(exponent % 2 == 0 ? 1 : -1);
            // |base| >= 2, so at most 63 multiplications before the result leaves 64 bits.
            long double result = 1;
            for (std::int64_t i = 0; i < exponent; ++i) {
                result *= static_cast<long double>(base);
                if (std::fabs(result) > 9.3e18L) fail("integer overflow");
            }
            return Value(checkedInteger(result));
        }
        if (!numbers) return unsupported();
        return Value(std::pow(left.number(), right.number()));
    }
    fail("unknown operator " + op);
}

bool applyTest(Evaluator& evaluator, const std::string& name, const Value& subject, const std::vector<Value>& arguments) {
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
    if (name == "integer") return subject.isInteger();
    if (name == "float") return subject.isFloat();
    if (name == "number") return subject.isNumber();
    if (name == "string") return subject.isString();
    if (name == "mapping") return subject.isObject();
    if (name == "iterable") return subject.isString() || subject.isArray() || subject.isObject() || subject.isUndefined();
    if (name == "sequence") return subject.isString() || subject.isArray() || subject.isObject();
    if (name == "callable") return subject.isCallable();
    if (name == "odd" || name == "even") {
        if (!isIntegral(subject)) fail("the test '" + name + "' needs an integer");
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
        if (subject.isNone() || value.isNone()) return subject.isNone() && value.isNone();
        if (subject.isBool() || value.isBool()) return subject.isBool() && value.isBool() && subject.boolean() == value.boolean();
        if (subject.isNamespace() && value.isNamespace()) return &subject.namespaceValue() == &value.namespaceValue();
        return false;
    }
    if (name == "lower" || name == "upper") {
        if (!subject.isString()) return false;
        const std::string& text = subject.string();
        const bool cased = caseMapped(text, true) != caseMapped(text, false);
        return cased && text == caseMapped(text, name == "upper");
    }
    (void)evaluator;
    fail("no test named '" + name + "'");
}

Value applyFilter(Evaluator& evaluator, const std::string& name, const Value& subject, const std::vector<Value>& arguments,
                  const Keywords& keywords) {
    if (name == "default" || name == "d") {
        const Value* fallback = argument(arguments, keywords, 0, "default_value");
        const bool boolean = boolArgument(arguments, keywords, 1, "boolean", false);
        if (subject.isUndefined() || (boolean && !subject.truthy())) return fallback ? *fallback : Value(std::string());
        return subject;
    }
    if (name == "length" || name == "count") {
        if (subject.isUndefined()) return Value(0);
        if (subject.isString()) return Value(static_cast<std::int64_t>(scalarCount(subject.string())));
        if (subject.isArray()) return Value(static_cast<std::int64_t>(subject.array().size()));
        if (subject.isObject()) return Value(static_cast<std::int64_t>(subject.objectValue().entries.size()));
        fail("object of type '" + subject.typeName() + "' has no len()");
    }
    if (name == "tojson") {
        const Value* indent = argument(arguments, keywords, 0, "indent");
        try {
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
        const Array items = iterate(subject);
        if (items.empty()) return Value::undefined(name);
        return name == "first" ? items.front() : items.back();
    }
    if (name == "reverse") {
        if (subject.isString()) {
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
            out += toPythonString(attribute && attribute->isString() ? attributePath(item, attribute->string()) : item);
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
        return Value(replaceAll(evaluator, text, toPythonString(*old), toPythonString(*replacement), integerArgument(arguments, keywords, 2, "count", -1)));
    }
    if (name == "int") {
        const Value* fallbackValue = argument(arguments, keywords, 0, "default");
        const Value fallback = fallbackValue ? *fallbackValue : Value(0);
        if (isIntegral(subject)) return Value(subject.integer());
        if (subject.isFloat()) {
            if (!std::isfinite(subject.number())) return fallback;
            return Value(checkedInteger(std::trunc(static_cast<long double>(subject.number()))));
        }
        if (subject.isString()) {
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
            if (subject.integer() == std::numeric_limits<std::int64_t>::min()) fail("integer overflow");
            return Value(subject.integer() < 0 ? -subject.integer() : subject.integer());
        }
        if (subject.isFloat()) return Value(std::fabs(subject.number()));
        fail("bad operand type for abs(): '" + subject.typeName() + "'");
    }
    if (name == "round") {
        if (!subject.isNumber()) fail("round needs a number");
        const std::int64_t precision = integerArgument(arguments, keywords, 0, "precision", 0);
        const std::string method = stringArgument(arguments, keywords, 1, "method", "common");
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
        const std::string indentation = widthValue && widthValue->isString() ? widthValue->string()
                                                                             : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, integerArgument(arguments, keywords, 0, "width", 4))), ' ');
        const bool first = boolArgument(arguments, keywords, 1, "first", false);
        const bool blank = boolArgument(arguments, keywords, 2, "blank", false);
        const std::string text = toPythonString(subject);
        std::string out;
        std::size_t start = 0;
        bool firstLine = true;
        while (start <= text.size()) {
            const std::size_t newline = text.find('\n', start);
            const std::string line = text.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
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
        const bool caseSensitive = boolArgument(arguments, keywords, name == "sort" ? 1 : 0, "case_sensitive", false);
        const Value* attribute = argument(arguments, keywords, name == "sort" ? 2 : 1, "attribute");
        Array items = name == "dictsort" ? (subject.isObject() ? itemsOf(subject.objectValue()).array() : Array{}) : iterate(subject);
        auto key = [&](const Value& item) {
            if (name == "dictsort") return sortKey(item.array()[0], caseSensitive);
            return sortKey(attribute && attribute->isString() ? attributePath(item, attribute->string()) : item, caseSensitive);
        };
        evaluator.step(items.size());
        if (name == "unique") {
            Array out;
            std::vector<Value> seen;
            for (const Value& item : items) {
                const Value itemKey = key(item);
                if (std::none_of(seen.begin(), seen.end(), [&](const Value& value) { return equal(value, itemKey); })) {
                    seen.push_back(itemKey);
                    out.push_back(item);
                }
            }
            return Value(std::move(out));
        }
        std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) { return less(key(a), key(b)); });
        if (name == "min") return items.empty() ? Value::undefined("min") : items.front();
        if (name == "max") {
            if (items.empty()) return Value::undefined("max");
            // Python's max keeps the first of equal items.
            std::size_t best = 0;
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
        Value total = start ? *start : Value(0);
        for (const Value& item : iterate(subject)) {
            total = binaryOperation(evaluator, "+", total, attribute && attribute->isString() ? attributePath(item, attribute->string()) : item);
        }
        return total;
    }
    if (name == "map") {
        Array out;
        const Value* attribute = argument({}, keywords, 0, "attribute");
        if (attribute) {
            const Value* fallback = argument({}, keywords, 0, "default");
            for (const Value& item : iterate(subject)) {
                Value value = attributePath(item, toPythonString(*attribute));
                out.push_back(value.isUndefined() && fallback ? *fallback : value);
            }
            return Value(std::move(out));
        }
        if (arguments.empty() || !arguments[0].isString()) fail("map needs a filter name or an attribute");
        const std::string filter = arguments[0].string();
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
            const bool passed = test.empty() ? probe.truthy() : applyTest(evaluator, test, probe, rest);
            if (passed == keep) out.push_back(item);
        }
        return Value(std::move(out));
    }
    fail("no filter named '" + name + "'");
}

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
            if (value.size() > text.size()) return false;
            return name == "startswith" ? text.compare(0, value.size(), value) == 0 : text.compare(text.size() - value.size(), value.size(), value) == 0;
        };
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
            return Value(static_cast<std::int64_t>(scalarCount(std::string_view(text).substr(0, found))));
        }
        if (value.empty()) return Value(static_cast<std::int64_t>(scalarCount(text) + 1));
        std::int64_t count = 0;
        for (std::size_t found = text.find(value); found != std::string::npos; found = text.find(value, found + value.size())) ++count;
        return Value(count);
    }
    if (name == "join") {
        const Value* items = argument(arguments, keywords, 0, "iterable");
        if (!items) fail("join needs an iterable");
        std::string out;
        bool first = true;
        for (const Value& item : iterate(*items)) {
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
            start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        }
        return Value(std::move(lines));
    }
    if (name == "isdigit" || name == "isspace" || name == "isalpha" || name == "isalnum") {
        if (text.empty()) return Value(false);
        const std::u32string scalars = toScalars(text);
        return Value(std::all_of(scalars.begin(), scalars.end(), [&](char32_t c) {
            if (name == "isspace") return isPythonSpace(c);
            const bool digit = c >= '0' && c <= '9';
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x80 && !isPythonSpace(c));
            if (name == "isdigit") return digit;
            if (name == "isalpha") return alpha;
            return digit || alpha;
        }));
    }
    fail("'str' object has no method '" + name + "'");
}

Value callGlobal(Evaluator& evaluator, const std::string& name, const std::vector<Value>& arguments, const Keywords& keywords) {
    if (name == "raise_exception") {
        const Value* message = argument(arguments, keywords, 0, "message");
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
        for (const auto& [key, value] : keywords) object.set(key, value);
        if (name == "dict") return Value::object(std::move(object));
        auto space = std::make_shared<Namespace>();
        space->attributes = std::move(object);
        return Value(std::move(space));
    }
    if (name == "strftime_now") {
        const std::string format = stringArgument(arguments, keywords, 0, "format", "%Y-%m-%d");
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[256];
        const std::size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
        return Value(std::string(buffer, length));
    }
    fail("'" + name + "' is not callable");
}

}  // namespace korvel::tokenizers::jinja
