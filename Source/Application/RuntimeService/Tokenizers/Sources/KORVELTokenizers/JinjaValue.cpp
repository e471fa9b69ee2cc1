/*
 * Builds the interpreter's values, turns them into text and compares them. JSON input is converted
 * bottom-up into lists and objects, which are measured for nesting when wrapped and then held
 * through shared pointers to const data. Namespaces are the exception, since their attributes can
 * be set later, so the setter repeats the nesting checks itself. Output takes two routes: JSON
 * text, and Python's str and repr, which call each other. Float formatting is shared by both
 * routes, and the scalar conversions at the end serve string code that must count characters
 * instead of bytes.
 */
#include "KORVELTokenizers/JinjaValue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <stdexcept>

#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers::jinja {

namespace {

// Computes the nesting of a container from its direct children, since inner containers already
// carry their own. A scalar has depth 0, so an empty list has 1 and [[1]] has 2. The depth matters
// because printing and comparing recurse once per level. The namespace flag spreads outwards, so a
// namespace buried in several lists is still noticed by Namespace::set.
template <typename Values>
Nesting measure(const Values& values) {
    Nesting nesting;
    std::uint32_t deepest = 0;
    for (const Value& value : values) {
        const Nesting inner = nestingOf(value);
        deepest = std::max(deepest, inner.depth);
        nesting.holdsNamespace = nesting.holdsNamespace || inner.holdsNamespace;
    }
    nesting.depth = deepest + 1;
    if (nesting.depth > maximumNesting) throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::recursionLimitExceeded);
    return nesting;
}

// Lets measure walk the values of an object as it walks a list, without copying them. It holds
// only a reference, so it must not outlive the entries; the iterator has just the operators a
// range-based for loop needs.
struct EntryValues {
    const std::vector<std::pair<std::string, Value>>& entries;
    struct Iterator {
        std::vector<std::pair<std::string, Value>>::const_iterator it;
        const Value& operator*() const { return it->second; }
        Iterator& operator++() {
            ++it;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return it != other.it; }
    };
    Iterator begin() const { return {entries.begin()}; }
    Iterator end() const { return {entries.end()}; }
};

}  // namespace

Value::Value(Array value) {
    // Must happen before the move into const storage, as the stored nesting can no longer be
    // written afterwards.
    value.nesting = measure(value);
    storage_ = std::make_shared<const Array>(std::move(value));
}

// Replaces whatever nesting the object carried, so callers may fill the entries directly and leave
// the measuring to this step.
Value Value::object(Object value) {
    value.nesting = measure(EntryValues{value.entries});
    return Value(std::shared_ptr<const Object>(std::make_shared<const Object>(std::move(value))));
}

Nesting nestingOf(const Value& value) {
    if (value.isArray()) return value.array().nesting;
    if (value.isObject()) return value.objectValue().nesting;
    if (value.isNamespace()) {
        Nesting nesting = value.namespaceValue().attributes.nesting;
        // Set even when the attributes hold no namespace, because the value itself is one. A list
        // around it then inherits the flag through measure.
        nesting.holdsNamespace = true;
        return nesting;
    }
    return {0, false};
}

// Stores an attribute after checking that the nesting stays legal. Both checks come before the
// write, so a refused value leaves the namespace as it was.
void Namespace::set(std::string name, Value value) {
    const Nesting inner = nestingOf(value);
    // A namespace can change after it is built, so without this test it could come to contain
    // itself, directly or as ns.x = [ns], and a recursive walk would never end.
    if (inner.holdsNamespace) {
        throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::render, "a namespace cannot hold a namespace");
    }
    if (inner.depth + 1 > maximumNesting) throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::recursionLimitExceeded);
    attributes.set(std::move(name), std::move(value));
    // Depth only grows: an attribute replaced by a shallower value keeps the old bound, which is
    // still a safe upper bound.
    attributes.nesting.depth = std::max(attributes.nesting.depth, inner.depth + 1);
}

// Follows Python: zero, empty text and empty containers are false, and NaN is true because it
// differs from 0.0. An undefined value is simply false here and raises no error. Namespaces and
// callables are true, even a namespace without attributes.
bool Value::truthy() const {
    return std::visit(
        [](const auto& value) -> bool {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, std::nullptr_t>) {
                return false;
            } else if constexpr (std::is_same_v<T, bool>) {
                return value;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return value != 0;
            } else if constexpr (std::is_same_v<T, WideInteger>) {
                return true;  // above the signed range, so never 0
            } else if constexpr (std::is_same_v<T, double>) {
                return value != 0.0;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return !value.empty();
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const Array>>) {
                return !value->empty();
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const Object>>) {
                return !value->entries.empty();
            } else {
                return true;
            }
        },
        storage_);
}

std::string Value::typeName() const {
    // The numbers are positions in the variant behind storage_, so reordering its alternatives
    // means changing this switch too. Index 10, the wide integer, shares the name "int" because
    // Python has a single integer type.
    switch (storage_.index()) {
    case 0: return "undefined";
    case 1: return "NoneType";
    case 2: return "bool";
    case 3: return "int";
    case 4: return "float";
    case 5: return "str";
    case 6: return "list";
    case 7: return "dict";
    case 8: return "Namespace";
    case 10: return "int";
    default: return "function";
    }
}

// A linear search over the entries. The pointer refers into the vector, so a later set that
// appends a key may invalidate it.
const Value* Object::find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

// An existing key is overwritten in place and keeps its position, as in a Python dict, and keys
// stay unique. The nesting is not touched here: Namespace::set or Value::object has to bring it up
// to date.
void Object::set(std::string key, Value value) {
    for (auto& entry : entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
}

namespace {

// One template serves both JSON types, which differ in order: ordered_json keeps the order of
// insertion, while plain json iterates by sorted key. That order becomes the order of the entries,
// and so of loops and printed text.
template <class JSONValue>
Value valueFromJSON(const JSONValue& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::null: return Value(nullptr);
    case nlohmann::json::value_t::boolean: return Value(json.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(json.template get<std::int64_t>());
    // The parser marks non-negative integers as unsigned, so ordinary small numbers arrive here as
    // well as those above the signed range.
    case nlohmann::json::value_t::number_unsigned: return Value::unsignedInteger(json.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(json.template get<double>());
    case nlohmann::json::value_t::string: return Value(json.template get<std::string>());
    case nlohmann::json::value_t::array: {
        Array array;
        array.reserve(json.size());
        for (const auto& item : json) array.push_back(valueFromJSON(item));
        return Value(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        Object object;
        object.entries.reserve(json.size());
        // Entries are appended without looking for duplicates, since a parsed JSON object already
        // has unique keys; calling set would search the whole list for each one.
        for (auto it = json.begin(); it != json.end(); ++it) object.entries.emplace_back(it.key(), valueFromJSON(it.value()));
        return Value::object(std::move(object));
    }
    default: return Value(nullptr);
    }
}

// Python compares ints exactly, whatever their size.
__int128 exactInteger(const Value& value) {
    // 128 bits hold both the signed and the unsigned 64-bit range, so comparing -1 with 2^63
    // cannot wrap around.
    if (value.isWideInteger()) return static_cast<__int128>(value.wideInteger());
    return value.integer();
}

bool exactIntegers(const Value& a, const Value& b) {
    return (a.isAnyInteger() || a.isBool()) && (b.isAnyInteger() || b.isBool());
}

}  // namespace

Value fromJSON(const nlohmann::json& json) { return valueFromJSON(json); }
Value fromJSON(const nlohmann::ordered_json& json) { return valueFromJSON(json); }

// Writes the shortest digits that read back as the same double, laid out as Python does. For
// 1234.5 the scientific form is 1.2345e+03, giving digits "12345", exponent 3 and point 4, hence
// "1234.5".
std::string formatPythonFloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    // scientific is "-d.ddde±XX": split into sign, digits and decimal exponent.
    std::string sign;
    if (scientific[0] == '-') {
        sign = "-";
        scientific.erase(0, 1);
    }
    const std::size_t e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(scientific.substr(e + 1));
    const int point = exponent + 1;  // position of the decimal point after the first digit run
    std::string out = sign;
    // Python's limits for plain notation: 0.0001 has point -3 and stays plain, while 0.00001 has
    // point -4 and becomes "1e-05". At the top, 1e15 has point 16 and is written out, and 1e16
    // becomes "1e+16".
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // Fills up with zeros when the digits end before the decimal point, and adds ".0" so
            // the text still reads as a float: 1500.0 has digits "15" and point 4, giving
            // "1500.0".
            out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
    // Python shows at least two exponent digits, so 5 becomes "05" while 100 stays as it is.
    if (magnitude.size() < 2) out += "0";
    out += magnitude;
    return out;
}

namespace {

std::string reprString(const std::string& text) {
    const bool hasSingle = text.find('\'') != std::string::npos;
    const bool hasDouble = text.find('"') != std::string::npos;
    // Double quotes are chosen only when they avoid escaping: it's is wrapped in double quotes,
    // but text with both kinds gets single quotes and its single quotes are escaped.
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    std::size_t position = 0;
    while (position < text.size()) {
        const auto [scalar, length] = scalarWithLength(text, position);
        position += length;
        if (scalar == static_cast<char32_t>(quote) || scalar == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(scalar));
        } else if (scalar == '\n') {
            out += "\\n";
        } else if (scalar == '\r') {
            out += "\\r";
        } else if (scalar == '\t') {
            // Control characters are judged on decoded scalars. Bytes from 0x80 to 0x9F also occur
            // inside ordinary multi-byte characters, which a test on bytes would damage.
            out += "\\t";
        } else if (scalar < 0x20 || scalar == 0x7F || (scalar >= 0x80 && scalar < 0xA0)) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(scalar));
            out += buffer;
        } else {
            appendUTF8(out, scalar);
        }
    }
    out.push_back(quote);
    return out;
}

void appendJSONString(std::string& out, const std::string& text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and
            // would be escaped as controls. As it is, non-ASCII text passes through unescaped.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// Appends one value, calling itself for children with level + 1. A negative indent gives one line
// with ", " between items; zero gives line breaks without leading spaces. With indent 2, the 1 in
// {"a": [1]} is on its own line behind four spaces. Tuples are written as arrays and namespaces as
// objects.
void appendJSON(std::string& out, const Value& value, int indent, int level) {
    auto newline = [&](int depth) {
        if (indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    const char* itemSeparator = indent < 0 ? ", " : ",";
    if (value.isNone()) {
        out += "null";
    } else if (value.isBool()) {
        out += value.boolean() ? "true" : "false";
    } else if (value.isInteger()) {
        out += std::to_string(value.integer());
    } else if (value.isWideInteger()) {
        out += std::to_string(value.wideInteger());
    } else if (value.isFloat()) {
        const double number = value.number();
        if (std::isnan(number)) {
            out += "NaN";
        } else if (std::isinf(number)) {
            out += number > 0 ? "Infinity" : "-Infinity";
        } else {
            out += formatPythonFloat(number);
        }
    } else if (value.isString()) {
        appendJSONString(out, value.string());
    } else if (value.isArray()) {
        const Array& array = value.array();
        // Empty containers return early so that they stay "[]" or "{}" even when indenting, with
        // no line break inside.
        if (array.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i > 0) out += itemSeparator;
            newline(level + 1);
            appendJSON(out, array[i], indent, level + 1);
        }
        newline(level);
        out.push_back(']');
    } else if (value.isObject() || value.isNamespace()) {
        const Object& object = value.isObject() ? value.objectValue() : value.namespaceValue().attributes;
        if (object.entries.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        for (std::size_t i = 0; i < object.entries.size(); ++i) {
            if (i > 0) out += itemSeparator;
            newline(level + 1);
            appendJSONString(out, object.entries[i].first);
            out += ": ";
            appendJSON(out, object.entries[i].second, indent, level + 1);
        }
        newline(level);
        out.push_back('}');
    } else {
        // Reached by undefined values and callables. The type is std::invalid_argument, not the
        // template error, so a caller that handles only the latter will miss it.
        throw std::invalid_argument("Object of type " + value.typeName() + " is not JSON serializable");
    }
}

}  // namespace

std::string toJSONText(const Value& value, int indent) {
    std::string out;
    appendJSON(out, value, indent, 0);
    return out;
}

// Handles strings, lists, objects and undefined itself and leaves the rest to toPythonString,
// which sends lists and objects back here. A kind handled by neither would make the two call each
// other without end, so a new kind needs a branch in one of them.
std::string toPythonRepr(const Value& value) {
    if (value.isString()) return reprString(value.string());
    if (value.isArray()) {
        const Array& array = value.array();
        std::string out = array.tuple ? "(" : "[";
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i > 0) out += ", ";
            out += toPythonRepr(array[i]);
        }
        // A single-item tuple needs its trailing comma, as in (1,), to differ from a bracketed
        // value.
        if (array.tuple) return out + (array.size() == 1 ? ",)" : ")");
        return out + "]";
    }
    if (value.isObject()) {
        std::string out = "{";
        const Object& object = value.objectValue();
        for (std::size_t i = 0; i < object.entries.size(); ++i) {
            if (i > 0) out += ", ";
            out += reprString(object.entries[i].first) + ": " + toPythonRepr(object.entries[i].second);
        }
        return out + "}";
    }
    if (value.isUndefined()) return "Undefined";
    return toPythonString(value);
}

// Text at the top level is returned bare, but inside a container it is quoted through
// toPythonRepr: a string a prints as a, and a list holding it as ['a'].
std::string toPythonString(const Value& value) {
    if (value.isString()) return value.string();
    if (value.isUndefined()) return {};
    if (value.isNone()) return "None";
    if (value.isBool()) return value.boolean() ? "True" : "False";
    if (value.isInteger()) return std::to_string(value.integer());
    if (value.isWideInteger()) return std::to_string(value.wideInteger());
    if (value.isFloat()) return formatPythonFloat(value.number());
    if (value.isNamespace()) return "<Namespace " + toPythonRepr(Value::object(value.namespaceValue().attributes)) + ">";
    if (value.isCallable()) return "<function " + value.callable().name + ">";
    return toPythonRepr(value);
}

bool equal(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        // Integers must not go through double, where 2^53 and 2^53 + 1 would become the same
        // number.
        if (exactIntegers(a, b)) return exactInteger(a) == exactInteger(b);
        return a.number() == b.number();
    }
    if (a.isString() && b.isString()) return a.string() == b.string();
    if (a.isNone() && b.isNone()) return true;
    if (a.isUndefined() && b.isUndefined()) return true;
    if (a.isArray() && b.isArray()) {
        const Array& x = a.array();
        const Array& y = b.array();
        // A list and a tuple with the same items are unequal, as in Python.
        if (x.size() != y.size() || x.tuple != y.tuple) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equal(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.isObject() && b.isObject()) {
        const Object& x = a.objectValue();
        const Object& y = b.objectValue();
        if (x.entries.size() != y.entries.size()) return false;
        // Order does not matter: with equal sizes and unique keys, finding each key of one object
        // in the other is enough.
        for (const auto& [key, value] : x.entries) {
            const Value* other = y.find(key);
            if (!other || !equal(value, *other)) return false;
        }
        return true;
    }
    // Namespaces are compared by identity, so two with the same attributes are still different.
    if (a.isNamespace() && b.isNamespace()) return &a.namespaceValue() == &b.namespaceValue();
    return false;
}

bool less(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        if (exactIntegers(a, b)) return exactInteger(a) < exactInteger(b);
        return a.number() < b.number();
    }
    // Byte order of valid UTF-8 is code point order, which is how Python orders strings.
    if (a.isString() && b.isString()) return a.string() < b.string();
    if (a.isArray() && b.isArray()) {
        const Array& x = a.array();
        const Array& y = b.array();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            // The first differing pair decides and later items are not looked at: [1, "a"] is less
            // than [2, 3] although "a" and 3 cannot be ordered. When one list is a prefix of the
            // other, the shorter is less.
            if (!equal(x[i], y[i])) return less(x[i], y[i]);
        }
        return x.size() < y.size();
    }
    throw std::invalid_argument("'<' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() + "'");
}

std::u32string toScalars(std::string_view text) {
    std::u32string out;
    // The byte count is an upper limit for the number of scalars, so the buffer does not have to
    // grow.
    out.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        const auto [scalar, length] = scalarWithLength(text, position);
        out.push_back(scalar);
        position += length;
    }
    return out;
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t scalar : scalars) appendUTF8(out, scalar);
    return out;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. "né" is
        // 6E C3 A9, and skipping A9 gives 2 without decoding or allocating.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace korvel::tokenizers::jinja
