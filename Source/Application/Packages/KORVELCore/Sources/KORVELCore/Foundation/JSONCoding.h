#pragma once

// Record coding on nlohmann-json, with one set of rules for every record that is stored or
// crosses between the programs:
// - required fields fail on a missing key or null; absent optionals are omitted, never null;
// - keys a record does not define are ignored (strict decoders call refuseUnknownKeys);
// - enumerations are written as raw text through one EnumCoding table per enum; unknown text fails;
// - 64-bit integers are exact; negative values never enter unsigned fields; a fractional number
//   never enters an integer field; non-finite doubles are refused when encoding;
// - dates are numbers of seconds since 2001-01-01 unless the writer or reader sets ISO-8601.
//
// A record provides, next to its type:
//   JSON toJSON(const Record&);
//   void fromJSON(const JSON&, Record&);
// built with JSONObjectWriter and JSONObjectReader below.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

// A record could not be decoded: a key is missing, a value is null or of the wrong type, or its
// content is not acceptable (an unknown enumeration text, a number out of range).
class DecodingError final : public Error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    std::string description() const override;
    Kind kind() const { return kind_; }
    // The path to the failing value, outermost first ("turns[2].role"), and what was wrong.
    std::string debugDescription() const;
    void prependPath(std::string component) { path_.insert(path_.begin(), std::move(component)); }

private:
    Kind kind_;
    std::string detail_;
    std::vector<std::string> path_;
};

// A value cannot be written as JSON (a non-finite number).
class EncodingError final : public Error {
public:
    explicit EncodingError(std::string detail) : detail_(std::move(detail)) {}
    std::string description() const override;
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

// ---- Enumerations as raw text -------------------------------------------------------------------

// Specialise with: static constexpr std::array<std::pair<E, std::string_view>, N> cases{...};
template <class E>
struct EnumCoding;

template <class E>
concept CodedEnum = std::is_enum_v<E> && requires { EnumCoding<E>::cases; };

template <CodedEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [item, text] : EnumCoding<E>::cases) {
        if (item == value) return text;
    }
    return {};
}

template <CodedEnum E>
constexpr std::optional<E> enumFromRaw(std::string_view text) {
    for (const auto& [item, raw] : EnumCoding<E>::cases) {
        if (raw == text) return item;
    }
    return std::nullopt;
}

// ---- Dates --------------------------------------------------------------------------------------

enum class DateCodingForm { secondsSinceReferenceDate, iso8601 };

// Sets how dates are written and read on this thread while it lives (an encoder's or decoder's
// setting, not a record's).
class ScopedDateCodingForm final {
public:
    explicit ScopedDateCodingForm(DateCodingForm form);
    ~ScopedDateCodingForm();
    ScopedDateCodingForm(const ScopedDateCodingForm&) = delete;
    ScopedDateCodingForm& operator=(const ScopedDateCodingForm&) = delete;
    static DateCodingForm current();

private:
    DateCodingForm previous_;
};

// ---- Scalars ------------------------------------------------------------------------------------

JSON toJSON(const std::string& value);
JSON toJSON(std::string_view value);
JSON toJSON(const char* value);
JSON toJSON(bool value);
JSON toJSON(std::int64_t value);
JSON toJSON(std::uint64_t value);
JSON toJSON(int value);
JSON toJSON(double value);  // throws EncodingError for a non-finite value
JSON toJSON(const UUID& value);
JSON toJSON(const Date& value);
inline JSON toJSON(const JSON& value) { return value; }

void fromJSON(const JSON& json, std::string& out);
void fromJSON(const JSON& json, bool& out);
void fromJSON(const JSON& json, std::int64_t& out);
void fromJSON(const JSON& json, std::uint64_t& out);
void fromJSON(const JSON& json, int& out);
void fromJSON(const JSON& json, double& out);
void fromJSON(const JSON& json, UUID& out);
void fromJSON(const JSON& json, Date& out);
inline void fromJSON(const JSON& json, JSON& out) { out = json; }

template <CodedEnum E>
JSON toJSON(E value) {
    return JSON(std::string(rawValue(value)));
}

template <CodedEnum E>
void fromJSON(const JSON& json, E& out) {
    std::string text;
    fromJSON(json, text);
    const auto value = enumFromRaw<E>(text);
    if (!value) throw DecodingError(DecodingError::Kind::dataCorrupted, "unknown value \"" + text + "\"");
    out = *value;
}

// ---- Containers ---------------------------------------------------------------------------------

template <class T>
JSON toJSON(const std::vector<T>& values);
template <class T>
void fromJSON(const JSON& json, std::vector<T>& out);
template <class T>
JSON toJSON(const std::map<std::string, T, std::less<>>& values);
template <class T>
void fromJSON(const JSON& json, std::map<std::string, T, std::less<>>& out);
template <class T>
JSON toJSON(const std::map<std::string, T>& values);
template <class T>
void fromJSON(const JSON& json, std::map<std::string, T>& out);

template <class T>
T decodeJSON(const JSON& json) {
    T value{};
    fromJSON(json, value);
    return value;
}

// Reads `text` as JSON and decodes it; refuses a repeated key anywhere.
template <class T>
T decodeJSONText(std::string_view text, JSONReadOptions options = {}) {
    return decodeJSON<T>(readJSON(text, options));
}

namespace detail {
[[noreturn]] void throwTypeMismatch(const JSON& json, std::string_view expected);
std::string arrayIndexPath(std::size_t index);
}  // namespace detail

template <class T>
JSON toJSON(const std::vector<T>& values) {
    JSON array = JSON::array();
    auto& items = array.get_ref<JSON::array_t&>();
    items.reserve(values.size());
    for (const auto& value : values) items.push_back(toJSON(value));
    return array;
}

template <class T>
void fromJSON(const JSON& json, std::vector<T>& out) {
    if (!json.is_array()) detail::throwTypeMismatch(json, "an array");
    std::vector<T> values;
    values.reserve(json.size());
    std::size_t index = 0;
    for (const auto& item : json) {
        try {
            if (item.is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, "null element");
            values.push_back(decodeJSON<T>(item));
        } catch (DecodingError& error) {
            error.prependPath(detail::arrayIndexPath(index));
            throw;
        }
        ++index;
    }
    out = std::move(values);
}

template <class Map>
JSON mapToJSON(const Map& values) {
    JSON object = JSON::object();
    for (const auto& [key, value] : values) object[key] = toJSON(value);
    return object;
}

template <class Map>
void mapFromJSON(const JSON& json, Map& out) {
    if (!json.is_object()) detail::throwTypeMismatch(json, "an object");
    Map values;
    for (const auto& [key, item] : json.items()) {
        try {
            if (item.is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, "null value");
            values.emplace(key, decodeJSON<typename Map::mapped_type>(item));
        } catch (DecodingError& error) {
            error.prependPath(key);
            throw;
        }
    }
    out = std::move(values);
}

template <class T>
JSON toJSON(const std::map<std::string, T, std::less<>>& values) { return mapToJSON(values); }
template <class T>
void fromJSON(const JSON& json, std::map<std::string, T, std::less<>>& out) { mapFromJSON(json, out); }
template <class T>
JSON toJSON(const std::map<std::string, T>& values) { return mapToJSON(values); }
template <class T>
void fromJSON(const JSON& json, std::map<std::string, T>& out) { mapFromJSON(json, out); }

// ---- Records ------------------------------------------------------------------------------------

// Writes one record's fields. Optionals that are absent are left out. `JSONObjectWriter` builds the
// usual value (keys sorted when written); `OrderedJSONObjectWriter` keeps the fields in the order
// they are added, for records whose text lists its keys in declaration order.
using OrderedJSON = nlohmann::ordered_json;

// Records whose text lists their keys in declaration order provide `toOrderedJSON` beside `toJSON`.
template <class T>
concept OrderedJSONCodable = requires(const T& value) {
    { toOrderedJSON(value) } -> std::same_as<OrderedJSON>;
};

template <class Value>
class BasicJSONObjectWriter final {
public:
    BasicJSONObjectWriter() : object_(Value::object()) {}

    template <class T>
    BasicJSONObjectWriter& field(std::string_view key, const T& value) {
        object_[std::string(key)] = encoded(value);
        return *this;
    }
    template <class T>
    BasicJSONObjectWriter& optional(std::string_view key, const std::optional<T>& value) {
        if (value) object_[std::string(key)] = encoded(*value);
        return *this;
    }
    Value take() { return std::move(object_); }

private:
    // An ordered writer keeps a nested record's own key order.
    template <class T>
    static Value encoded(const T& value) {
        if constexpr (std::is_same_v<Value, OrderedJSON> && OrderedJSONCodable<T>) {
            return toOrderedJSON(value);
        } else {
            return Value(toJSON(value));
        }
    }

    Value object_;
};

using JSONObjectWriter = BasicJSONObjectWriter<JSON>;
using OrderedJSONObjectWriter = BasicJSONObjectWriter<OrderedJSON>;

// Reads one record's fields from a JSON object. A missing key and null both read as absent.
class JSONObjectReader final {
public:
    // Throws DecodingError (typeMismatch) unless `json` is an object.
    explicit JSONObjectReader(const JSON& json);

    // The value under `key`, or nullptr when the key is missing or null.
    const JSON* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    template <class T>
    T required(std::string_view key) const {
        const JSON* value = find(key);
        if (value == nullptr) {
            const bool present = json_.contains(key);
            throw withPath(DecodingError(present ? DecodingError::Kind::valueNotFound : DecodingError::Kind::keyNotFound,
                                         present ? "null value" : "missing key"),
                           key);
        }
        return decodeAt<T>(*value, key);
    }
    template <class T>
    void required(std::string_view key, T& out) const {
        out = required<T>(key);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const JSON* value = find(key);
        if (value == nullptr) return std::nullopt;
        return decodeAt<T>(*value, key);
    }
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) const {
        out = optional<T>(key);
    }

    // The decoded value, or `fallback` when the key is missing or null.
    template <class T>
    T valueOr(std::string_view key, T fallback) const {
        auto value = optional<T>(key);
        return value ? std::move(*value) : std::move(fallback);
    }

    // For strict decoders: fails (dataCorrupted) on any key not in `known`.
    void refuseUnknownKeys(std::initializer_list<std::string_view> known) const;
    // Fails (dataCorrupted) unless the object has exactly these keys.
    void requireExactKeys(std::initializer_list<std::string_view> keys) const;

    const JSON& json() const { return json_; }

private:
    template <class T>
    static T decodeAt(const JSON& value, std::string_view key) {
        try {
            return decodeJSON<T>(value);
        } catch (DecodingError& error) {
            error.prependPath(std::string(key));
            throw;
        }
    }
    static DecodingError withPath(DecodingError error, std::string_view key) {
        error.prependPath(std::string(key));
        return error;
    }

    const JSON& json_;
};

}  // namespace korvel
