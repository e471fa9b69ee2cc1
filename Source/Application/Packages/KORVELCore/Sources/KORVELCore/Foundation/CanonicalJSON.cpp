/*
 * Produces the canonical JSON text by handing the tree walk to `writeCompactJSON` and supplying
 * the rules for scalars. Strings and floating-point numbers go through the two append functions,
 * which other writers can call directly. Output accumulates in one string, and a value without a
 * JSON form ends the work with an EncodingError.
 */
#include "KORVELCore/Foundation/CanonicalJSON.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/UTF8.h"

namespace korvel {

void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A length of 0 means no valid sequence starts here. Only one byte is skipped, so
            // scanning resumes at the next byte and valid text after a bad byte survives.
            const std::size_t length = utf8::validSequenceLength(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void appendJSONNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw EncodingError("a non-finite number cannot be written as JSON");
    char buffer[32];
    std::to_chars_result result;
    // Up to 2^53 the conversion to an integer is exact, so 1.0 is written as 1, the same text as
    // the integer 1. Negative zero also passes this test and loses its sign, giving 0.
    if (std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0) {
        result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, value);
    }
    // to_chars writes no terminator, so the end comes from `result.ptr`.
    out.append(buffer, result.ptr);
}

std::string canonicalJSONText(const JSON& root) {
    std::string out;
    writeCompactJSON(
        out, root,
        [](const JSON& value) { return value.is_object() ? &value.get_ref<const JSON::object_t&>() : nullptr; },
        [](const JSON& value) { return value.is_array() ? &value.get_ref<const JSON::array_t&>() : nullptr; },
        [](std::string& text, const JSON& value) {
            // Integers are printed from their own 64-bit types and not through double, which keeps
            // digits beyond 2^53 exact.
            switch (value.type()) {
                case JSON::value_t::string: appendJSONString(text, value.get_ref<const JSON::string_t&>()); break;
                case JSON::value_t::boolean: text += value.get<bool>() ? "true" : "false"; break;
                case JSON::value_t::number_integer: text += std::to_string(value.get<std::int64_t>()); break;
                case JSON::value_t::number_unsigned: text += std::to_string(value.get<std::uint64_t>()); break;
                case JSON::value_t::number_float: appendJSONNumber(text, value.get<double>()); break;
                case JSON::value_t::null: text += "null"; break;
                default: throw EncodingError("the value has no JSON text form");
            }
        });
    return out;
}

}  // namespace korvel
