#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The user's preferences under fixed keys. A key holds one Boolean, integer, text or data value
// (bytes); reading it as another type gives nothing, as does a key that is unset. Implementations are safe to call
// from any thread; a write is visible to every later read through the same object.
//
// Anyone may observe a key. Every store calls a key's observers synchronously on the writing
// thread after a write that changed the value stored under it (removal included), once the new
// value is readable and the store holds no lock of its own; a write of an equal value, removing
// an unset key and a write that throws are silent. A write made inside an observer is heard in
// turn.
class UserDefaults {
public:
    using Observer = std::function<void()>;

    // Ends its subscription when destroyed or reset; it may outlive the store. A subscription
    // ended on one thread while another thread's write is calling it may still see that call finish.
    class Observation final {
    public:
        Observation() = default;
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;
        ~Observation();
        void reset();

    private:
        friend class UserDefaults;
        struct Registry;
        Observation(std::weak_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
        std::weak_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    UserDefaults();
    // A copy starts without observers.
    UserDefaults(const UserDefaults&);
    UserDefaults& operator=(const UserDefaults&);
    virtual ~UserDefaults();

    // Calls `observer` after each change of the value under `key`.
    [[nodiscard]] Observation observe(std::string_view key, Observer observer);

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

protected:
    // Called by a store after a write changed the value under `key`, with none of its own locks held.
    void notifyObservers(std::string_view key);

private:
    std::shared_ptr<Observation::Registry> registry_;
};

}  // namespace korvel
