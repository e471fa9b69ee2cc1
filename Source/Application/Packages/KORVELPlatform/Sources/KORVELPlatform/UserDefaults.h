#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The user's preferences under fixed keys. A key holds one Boolean, integer, text or data value
// (bytes); reading it as another type gives nothing, as does a key that is unset. Implementations are safe to call
// from any thread; a write is visible to every later read through the same object.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual std::optional<std::int64_t> integer(std::string_view key) const = 0;
    virtual std::optional<std::string> text(std::string_view key) const = 0;
    virtual std::optional<std::vector<std::uint8_t>> data(std::string_view key) const = 0;

    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void setInteger(std::string_view key, std::int64_t value) = 0;
    virtual void setText(std::string_view key, std::string_view value) = 0;
    virtual void setData(std::string_view key, const std::vector<std::uint8_t>& value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Erases every key of the named persistent domain (the application's own preferences).
    virtual void removePersistentDomain(std::string_view domainName) = 0;

    // The value under `key` whatever its type, as compact JSON text; none when unset. Handing it
    // back to `setRawValue` stores exactly that value again, so a caller can restore a key it is
    // about to change without knowing what it held.
    virtual std::optional<std::string> rawValue(std::string_view key) const = 0;
    // Stores a value `rawValue` gave; none removes the key. Throws std::invalid_argument for text
    // that is not one JSON value (or is null), changing nothing.
    virtual void setRawValue(std::string_view key, const std::optional<std::string>& json) = 0;

    // A list of texts, kept as a JSON array of strings in the raw value; none when the key is
    // unset or holds anything else (an array with any other element included). Written over
    // `rawValue`/`setRawValue`, so every store has it. Defined with the core's JSON coding, in
    // KORVELCore.
    std::optional<std::vector<std::string>> textList(std::string_view key) const;
    void setTextList(std::string_view key, const std::vector<std::string>& values);

    // A real number, kept as a JSON number in the raw value; none when the key is unset or holds
    // anything else (a non-finite value included). Writing a value that is not finite throws
    // std::invalid_argument and stores nothing. Defined over `rawValue`/`setRawValue` in
    // KORVELCore, like the text lists.
    std::optional<double> real(std::string_view key) const;
    void setReal(std::string_view key, double value);

    // The Boolean under `key`, false when unset or of another type.
    bool flag(std::string_view key) const { return boolean(key).value_or(false); }
};

}  // namespace korvel
