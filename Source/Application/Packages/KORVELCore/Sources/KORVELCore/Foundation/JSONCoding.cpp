/*
 * Turns scalars, UUIDs and dates into JSON values and back, checking kind and range on the way so
 * that a number is never silently wrapped or truncated. Each decoder either assigns its output or
 * throws `DecodingError`; callers add path components while the exception unwinds, and
 * `debugDescription` joins them. The date overloads also consult a per-thread setting held by
 * `ScopedDateCodingForm`, so the same record code can produce numbers or ISO-8601 text.
 * `JSONObjectReader` supplies the lookups and key checks that record decoders build on.
 */
#include "KORVELCore/Foundation/JSONCoding.h"

#include <limits>

namespace korvel {

// Only a missing key gets its own sentence; a null, a wrong type and unacceptable content share
// the other. The path and the cause appear only in `debugDescription`.
std::string DecodingError::description() const {
    if (kind_ == Kind::keyNotFound) return "The data couldn\u2019t be read because it is missing.";
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

std::string DecodingError::debugDescription() const {
    std::string path;
    for (const auto& component : path_) {
        // An index component already starts with a bracket, so it takes no dot: "turns", "[2]",
        // "role" gain one dot, before "role".
        if (!path.empty() && component.front() != '[') path.push_back('.');
        path += component;
    }
    return (path.empty() ? std::string("<root>") : path) + ": " + detail_;
}

std::string EncodingError::description() const {
    return "The data couldn\u2019t be written because it isn\u2019t in the correct format.";
}

namespace {
// Per thread, so a scope opened on one thread leaves dates coded on another unchanged.
thread_local DateCodingForm currentDateForm = DateCodingForm::secondsSinceReferenceDate;

// 2^63 and 2^64 as doubles: the first values outside int64 and uint64.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

const char* typeName(const JSON& json) { return json.type_name(); }
}  // namespace

namespace detail {
// A null is reported as `valueNotFound` whatever type was expected, so callers can tell it from a
// value of the wrong type.
void throwTypeMismatch(const JSON& json, std::string_view expected) {
    throw DecodingError(json.is_null() ? DecodingError::Kind::valueNotFound : DecodingError::Kind::typeMismatch,
                        "expected " + std::string(expected) + ", found " + typeName(json));
}
std::string arrayIndexPath(std::size_t index) { return "[" + std::to_string(index) + "]"; }
}  // namespace detail

// The member initializer saves the old form before the body replaces it. Scopes on a thread can
// therefore nest, provided they end in reverse order of creation.
ScopedDateCodingForm::ScopedDateCodingForm(DateCodingForm form) : previous_(currentDateForm) { currentDateForm = form; }
ScopedDateCodingForm::~ScopedDateCodingForm() { currentDateForm = previous_; }
DateCodingForm ScopedDateCodingForm::current() { return currentDateForm; }

JSON toJSON(const std::string& value) { return JSON(value); }
JSON toJSON(std::string_view value) { return JSON(std::string(value)); }
// Without this overload a string literal would pick the `bool` one, since pointer to `bool` is a
// built-in conversion and ranks above constructing a string.
JSON toJSON(const char* value) { return JSON(std::string(value)); }
JSON toJSON(bool value) { return JSON(value); }
JSON toJSON(std::int64_t value) { return JSON(value); }
JSON toJSON(std::uint64_t value) { return JSON(value); }
// An `int` argument would otherwise be ambiguous between the 64-bit, `double` and `bool`
// overloads.
JSON toJSON(int value) { return JSON(static_cast<std::int64_t>(value)); }
JSON toJSON(double value) {
    // The JSON library would write NaN or infinity as null, which a reader takes for an absent
    // value.
    if (!std::isfinite(value)) throw EncodingError("a non-finite number cannot be written as JSON");
    return JSON(value);
}
JSON toJSON(const UUID& value) { return JSON(value.uuidString()); }
JSON toJSON(const Date& value) {
    if (currentDateForm == DateCodingForm::iso8601) return JSON(value.iso8601());
    // Goes through the `double` overload, so a non-finite date is refused too.
    return toJSON(value.timeIntervalSinceReferenceDate);
}

void fromJSON(const JSON& json, std::string& out) {
    if (!json.is_string()) detail::throwTypeMismatch(json, "a string");
    out = json.get_ref<const JSON::string_t&>();
}

void fromJSON(const JSON& json, bool& out) {
    if (!json.is_boolean()) detail::throwTypeMismatch(json, "a Boolean");
    out = json.get<bool>();
}

void fromJSON(const JSON& json, std::int64_t& out) {
    // `is_number_integer` is also true for unsigned values, hence the second test. The unsigned
    // branch needs its own upper bound: 9223372036854775808 is a valid uint64 but one past the
    // int64 maximum.
    if (json.is_number_integer() && !json.is_number_unsigned()) {
        out = json.get<std::int64_t>();
    } else if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, "number does not fit a signed 64-bit integer");
        }
        out = static_cast<std::int64_t>(value);
    } else if (json.is_number_float()) {
        // An integral number written with a fraction (64.0) is accepted; 64.5 is not.
        const double value = json.get<double>();
        // The bounds differ on purpose: -2^63 is a valid int64 and exact as a double, while 2^63
        // is already one too many. The int64 maximum itself has no exact double, so the upper test
        // compares with 2^63. Converting an out-of-range double would be undefined behaviour, so
        // this must precede the cast.
        if (!std::isfinite(value) || std::trunc(value) != value || value < -twoTo63 || value >= twoTo63) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, "number is not a signed 64-bit integer");
        }
        out = static_cast<std::int64_t>(value);
    } else {
        detail::throwTypeMismatch(json, "an integer");
    }
}

void fromJSON(const JSON& json, std::uint64_t& out) {
    if (json.is_number_unsigned()) {
        out = json.get<std::uint64_t>();
    } else if (json.is_number_integer()) {
        const auto value = json.get<std::int64_t>();
        // Only signed values reach this branch. A cast of -1 would give 18446744073709551615.
        if (value < 0) throw DecodingError(DecodingError::Kind::dataCorrupted, "negative number in an unsigned field");
        out = static_cast<std::uint64_t>(value);
    } else if (json.is_number_float()) {
        const double value = json.get<double>();
        if (!std::isfinite(value) || std::trunc(value) != value || value < 0 || value >= twoTo64) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, "number is not an unsigned 64-bit integer");
        }
        out = static_cast<std::uint64_t>(value);
    } else {
        detail::throwTypeMismatch(json, "an unsigned integer");
    }
}

// Decodes through the 64-bit overload and then narrows, so 64.0 is accepted here as well, while
// 2147483648 passes the first step and fails the range check.
void fromJSON(const JSON& json, int& out) {
    std::int64_t value = 0;
    fromJSON(json, value);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "number does not fit a 32-bit integer");
    }
    out = static_cast<int>(value);
}

void fromJSON(const JSON& json, double& out) {
    if (!json.is_number()) detail::throwTypeMismatch(json, "a number");
    const double value = json.get<double>();
    if (!std::isfinite(value)) throw DecodingError(DecodingError::Kind::dataCorrupted, "number is not finite");
    out = value;
}

void fromJSON(const JSON& json, UUID& out) {
    std::string text;
    fromJSON(json, text);
    const auto value = UUID::parse(text);
    if (!value) throw DecodingError(DecodingError::Kind::dataCorrupted, "not a UUID: \"" + text + "\"");
    out = *value;
}

void fromJSON(const JSON& json, Date& out) {
    if (currentDateForm == DateCodingForm::iso8601) {
        std::string text;
        fromJSON(json, text);
        const auto value = Date::parseISO8601(text);
        if (!value) throw DecodingError(DecodingError::Kind::dataCorrupted, "not an ISO-8601 date: \"" + text + "\"");
        out = *value;
        return;
    }
    // In this form ISO-8601 text fails as a type mismatch; in the other form a number does. The
    // two are not tried in turn.
    fromJSON(json, out.timeIntervalSinceReferenceDate);
}

// Keeps a reference, not a copy, so `json` must outlive the reader and any pointer obtained from
// `find`.
JSONObjectReader::JSONObjectReader(const JSON& json) : json_(json) {
    if (!json.is_object()) detail::throwTypeMismatch(json, "an object");
}

const JSON* JSONObjectReader::find(std::string_view key) const {
    const auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return nullptr;
    return &*it;
}

// Walks the object's own keys, so an unknown key is refused even when its value is null.
void JSONObjectReader::refuseUnknownKeys(std::initializer_list<std::string_view> known) const {
    for (const auto& item : json_.items()) {
        bool found = false;
        for (const auto key : known) found = found || key == item.key();
        if (!found) throw DecodingError(DecodingError::Kind::dataCorrupted, "unknown key \"" + item.key() + "\"");
    }
}

void JSONObjectReader::requireExactKeys(std::initializer_list<std::string_view> keys) const {
    refuseUnknownKeys(keys);
    for (const auto key : keys) {
        // Asks the JSON object rather than the reader's own `contains`, which treats null as
        // absent. A key holding null therefore counts as present here.
        if (!json_.contains(key)) {
            throw DecodingError(DecodingError::Kind::keyNotFound, "missing key \"" + std::string(key) + "\"");
        }
    }
}

}  // namespace korvel
