#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// Values of the chat-template interpreter, with Python's meaning: what the reference renderer
// prints, compares and serialises is what Python would. Lists and dicts are shared and never
// changed after creation (the sandbox forbids mutation); only namespaces change.
namespace korvel::tokenizers::jinja {

class Value;
struct Object;
struct Namespace;
struct Callable;

// How deeply lists, dicts and namespaces may nest. Printing, comparing, serialising and freeing
// a value recurse through it, so a template must not be able to build an arbitrarily deep one.
inline constexpr std::uint32_t maximumNesting = 500;

// What a container knows about everything inside it; computed when it is wrapped in a Value.
struct Nesting {
    std::uint32_t depth = 1;       // 1 for a container of scalars
    bool holdsNamespace = false;   // a namespace somewhere inside (namespaces may not nest)
};

// A list, or a tuple when `tuple` is set (Python prints the two differently).
struct Array : std::vector<Value> {
    using std::vector<Value>::vector;
    bool tuple = false;
    Nesting nesting;
};

struct Undefined {
    std::string name;  // for error messages
};

// An integer above the largest signed 64-bit value, as a caller's JSON may hold (a seed, an id).
// Python keeps such a number an exact int; here it prints, serialises and compares exactly, and
// arithmetic on it goes through floats.
struct WideInteger {
    std::uint64_t value;
};

class Value {
public:
    using Storage = std::variant<Undefined, std::nullptr_t, bool, std::int64_t, double, std::string, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Object>, std::shared_ptr<Namespace>, std::shared_ptr<const Callable>,
                                 WideInteger>;

    Value() : storage_(Undefined{}) {}
    Value(std::nullptr_t) : storage_(nullptr) {}
    Value(bool value) : storage_(value) {}
    Value(std::int64_t value) : storage_(value) {}
    Value(int value) : storage_(static_cast<std::int64_t>(value)) {}
    Value(double value) : storage_(value) {}
    // An unsigned value within the signed range becomes an ordinary integer.
    static Value unsignedInteger(std::uint64_t value) {
        Value out;
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
            out.storage_ = static_cast<std::int64_t>(value);
        } else {
            out.storage_ = WideInteger{value};
        }
        return out;
    }
    Value(std::string value) : storage_(std::move(value)) {}
    Value(const char* value) : storage_(std::string(value)) {}
    // Throws KORVELChatTemplateError (recursionLimitExceeded) beyond `maximumNesting`.
    Value(Array value);
    static Value tuple(Array value) {
        value.tuple = true;
        return Value(std::move(value));
    }
    Value(std::shared_ptr<const Array> value) : storage_(std::move(value)) {}
    Value(std::shared_ptr<const Object> value) : storage_(std::move(value)) {}
    Value(std::shared_ptr<Namespace> value) : storage_(std::move(value)) {}
    Value(std::shared_ptr<const Callable> value) : storage_(std::move(value)) {}
    static Value undefined(std::string name) { Value value; value.storage_ = Undefined{std::move(name)}; return value; }
    static Value object(Object value);

    bool isUndefined() const { return std::holds_alternative<Undefined>(storage_); }
    bool isNone() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool isFloat() const { return std::holds_alternative<double>(storage_); }
    bool isWideInteger() const { return std::holds_alternative<WideInteger>(storage_); }
    // Python's int: a 64-bit integer or a wide one (bool, a subclass, is not counted).
    bool isAnyInteger() const { return isInteger() || isWideInteger(); }
    bool isNumber() const { return isInteger() || isFloat() || isBool() || isWideInteger(); }
    bool isString() const { return std::holds_alternative<std::string>(storage_); }
    bool isArray() const { return std::holds_alternative<std::shared_ptr<const Array>>(storage_); }
    bool isObject() const { return std::holds_alternative<std::shared_ptr<const Object>>(storage_); }
    bool isNamespace() const { return std::holds_alternative<std::shared_ptr<Namespace>>(storage_); }
    bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(storage_); }

    bool boolean() const { return std::get<bool>(storage_); }
    std::int64_t integer() const { return isBool() ? (boolean() ? 1 : 0) : std::get<std::int64_t>(storage_); }
    double number() const {
        if (isFloat()) return std::get<double>(storage_);
        if (isWideInteger()) return static_cast<double>(wideInteger());
        return static_cast<double>(integer());
    }
    std::uint64_t wideInteger() const { return std::get<WideInteger>(storage_).value; }
    const std::string& string() const { return std::get<std::string>(storage_); }
    const Array& array() const { return *std::get<std::shared_ptr<const Array>>(storage_); }
    const Object& objectValue() const { return *std::get<std::shared_ptr<const Object>>(storage_); }
    Namespace& namespaceValue() const { return *std::get<std::shared_ptr<Namespace>>(storage_); }
    const Callable& callable() const { return *std::get<std::shared_ptr<const Callable>>(storage_); }
    const std::string& undefinedName() const { return std::get<Undefined>(storage_).name; }
    const Storage& storage() const { return storage_; }

    // Python's bool().
    bool truthy() const;
    // Python's type name, for error messages.
    std::string typeName() const;

private:
    Storage storage_;
};

// A dict: keys in insertion order, as Python keeps them.
struct Object {
    std::vector<std::pair<std::string, Value>> entries;
    Nesting nesting;
    const Value* find(std::string_view key) const;
    void set(std::string key, Value value);
};

struct Namespace {
    Object attributes;
    // Stores an attribute. Throws KORVELChatTemplateError when the value holds a namespace
    // (which could make the namespace contain itself) or nests too deeply.
    void set(std::string name, Value value);
};

// The nesting of a value: containers report theirs, scalars have depth 0.
Nesting nestingOf(const Value& value);

// Anything a template can call: a macro, a global function, or a method bound to its value.
struct Callable {
    std::string name;
    Value self;  // the receiver of a bound method; undefined otherwise
    std::shared_ptr<const void> macro;  // the macro definition, for macros
};

// The template tree from JSON: objects keep the order the JSON value iterates in (the caller's
// order for an ordered_json); integers stay exact integers, other numbers are floats.
Value fromJSON(const nlohmann::json& json);
Value fromJSON(const nlohmann::ordered_json& json);

// Python's str() of a value, as the renderer prints it.
std::string toPythonString(const Value& value);
// Python's repr().
std::string toPythonRepr(const Value& value);
// Python's repr() of a float ("1.0", "1e+16", "0.1").
std::string formatPythonFloat(double value);
// json.dumps(value, ensure_ascii=False, indent=indent) with keys in their order. Throws
// std::invalid_argument for values JSON cannot hold.
std::string toJSONText(const Value& value, int indent = -1);

// Python's ==.
bool equal(const Value& a, const Value& b);
// Python's < for numbers, strings and lists; throws std::invalid_argument otherwise.
bool less(const Value& a, const Value& b);

// Unicode scalars of a UTF-8 string, and back.
std::u32string toScalars(std::string_view text);
std::string fromScalars(std::u32string_view scalars);
// Python's len() of a string.
std::size_t scalarCount(std::string_view text);

}  // namespace korvel::tokenizers::jinja
