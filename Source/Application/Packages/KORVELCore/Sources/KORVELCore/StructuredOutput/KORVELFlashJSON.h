#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// The JSON value of structured output and tool calling. Every number is a finite double of
// magnitude at most 2^53 - 1, so an integer argument survives the trip through a double; reading
// never yields, and writing never writes, a number outside that range. `json()` gives one canonical
// text per value. The tree is immutable and shared: copies are cheap, and neither copying,
// comparing, writing nor destroying recurses, so any nesting depth is safe.
class KORVELFlashJSON final {
public:
    enum class Case : std::uint8_t { object, array, string, number, boolean, null };
    using Object = std::map<std::string, KORVELFlashJSON, std::less<>>;
    using Array = std::vector<KORVELFlashJSON>;

    static constexpr double maximumExactIntegerMagnitude = 9007199254740991.0;
    static bool inRange(double number);

    KORVELFlashJSON() noexcept = default;  // null
    static KORVELFlashJSON makeObject(Object members);
    static KORVELFlashJSON makeArray(Array elements);
    static KORVELFlashJSON makeString(std::string text);
    static KORVELFlashJSON makeNumber(double number);
    static KORVELFlashJSON makeBool(bool value);
    static KORVELFlashJSON makeNull() { return {}; }

    KORVELFlashJSON(const KORVELFlashJSON&) = default;
    KORVELFlashJSON(KORVELFlashJSON&&) noexcept = default;
    KORVELFlashJSON& operator=(const KORVELFlashJSON&) = default;
    KORVELFlashJSON& operator=(KORVELFlashJSON&&) noexcept = default;
    ~KORVELFlashJSON();

    Case kind() const { return kind_; }
    // The payload when the value has that case, else nothing.
    const Object* object() const;
    const Array* array() const;
    const std::string* string() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;
    bool isNull() const { return kind_ == Case::null; }

    // Reads any top-level JSON value. Before the text is read, every number run outside strings
    // is checked: a malformed run fails with KORVELFlashError "invalid_json_number", an
    // out-of-range one with "json_number_outside_supported_range". Other faults fail with
    // JSONReaderError (a repeated key included).
    static KORVELFlashJSON parse(std::string_view text);

    // The canonical text: compact, keys in code-point order, solidus unescaped, integral numbers
    // as plain integers. Fails with KORVELFlashError "json_number_outside_supported_range".
    std::string json() const;

    // The tree the chat-template renderer reads: objects, arrays, strings, numbers as doubles,
    // Booleans and null.
    JSON value() const;

    // The same tree read from `text`, each object's members in the order the text writes them
    // (what a chat template shows the caller), an integral number as an integer and any other
    // as its double. `text` must be one that `parse` accepts, and its
    // nesting bounded by the caller: the tree it gives is copied recursively. Fails like `parse`.
    static nlohmann::ordered_json orderedValue(std::string_view text);

    // The deepest nesting of arrays and objects in `text`, counted over the brackets outside
    // strings without reading anything else, so that a text can be refused before it is parsed.
    static std::int64_t nestingDepth(std::string_view text);

    // True when every number anywhere in the tree is in range. `depth` carries no limit.
    bool bounded(int depth = 0) const;

    friend bool operator==(const KORVELFlashJSON& a, const KORVELFlashJSON& b);

private:
    struct Node;
    friend class KORVELFlashJSONBuilder;

    Case kind_ = Case::null;
    bool bool_ = false;
    double number_ = 0;
    std::shared_ptr<Node> node_;  // object, array and string payloads; never changed once shared
};

// Encoding writes the natural JSON value (integral numbers as integers) and fails like `json()`;
// decoding takes any JSON value and fails with KORVELFlashError on an out-of-range number.
JSON toJSON(const KORVELFlashJSON& value);
void fromJSON(const JSON& json, KORVELFlashJSON& out);

}  // namespace korvel
