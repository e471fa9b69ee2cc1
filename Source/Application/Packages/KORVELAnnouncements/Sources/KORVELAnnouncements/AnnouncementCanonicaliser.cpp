/*
 * Turns JSON into one fixed text, so that the layout and member order of a document do not affect
 * the bytes that are signed. canonicalBytes parses the text with the decoder's options, drops the
 * top-level signature and passes the rest to canonicalText, which walks the tree and writes it
 * without spaces. A value with no canonical form throws canonicalisationFailed, and the text
 * written so far is discarded.
 */
#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"

#include <vector>

#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELAnnouncements/AnnouncementVerificationError.h"
#include "KORVELAnnouncements/AnnouncementWholeNumber.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::AnnouncementCanonicaliser {

namespace {

[[noreturn]] void failCanonicalisation() {
    throw AnnouncementVerificationError::of(AnnouncementVerificationError::Kind::canonicalisationFailed);
}

void writeString(std::string& out, const std::string& text, TextOptions options) {
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Unsigned, because plain char may be signed and a UTF-8 byte such as 0xC3 would then
        // count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '/':
                out += options.escapesSolidus ? "\\/" : "/";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void writeScalar(std::string& out, const JSON& value, TextOptions options) {
    switch (value.type()) {
        case JSON::value_t::null: out += "null"; return;
        case JSON::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case JSON::value_t::string: writeString(out, value.get_ref<const std::string&>(), options); return;
        case JSON::value_t::number_integer:
        case JSON::value_t::number_unsigned:
        case JSON::value_t::number_float: {
            // The three number types share one conversion, and a number it gives no value for ends
            // the canonicalisation.
            const auto number = announcementWholeNumber(value);
            if (!number) failCanonicalisation();
            out += std::to_string(*number);
            return;
        }
        default: failCanonicalisation();
    }
}

// One open container of the walk: where its next element is.
struct Frame {
    const JSON* container;
    JSON::const_iterator next;
    bool first = true;
};

// Iterative, so a deeply nested document cannot exhaust the stack. The reader's objects keep their
// members in a std::map ordered by std::string's comparison, which is the byte order of the names.
void write(std::string& out, const JSON& document, TextOptions options) {
    // The innermost open container is last. For {"b":[1,2],"a":true} the object's frame writes a,
    // opens the array for b and waits below it until the array closes; the result is
    // {"a":true,"b":[1,2]}.
    std::vector<Frame> stack;
    const auto open = [&](const JSON& container) {
        out += container.is_object() ? '{' : '[';
        stack.push_back({&container, container.cbegin(), true});
    };
    if (!document.is_object() && !document.is_array()) {
        writeScalar(out, document, options);
        return;
    }
    open(document);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.container->cend()) {
            out += frame.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        // Advanced before the value is written, so that once a nested container closes, its parent
        // goes on with the following element.
        const auto current = frame.next++;
        if (!frame.first) out += ',';
        frame.first = false;
        if (frame.container->is_object()) {
            writeString(out, current.key(), options);
            out += ':';
        }
        const JSON& value = *current;
        if (value.is_object() || value.is_array()) {
            open(value);  // may reallocate `stack`: `frame` is not used after this
        } else {
            writeScalar(out, value, options);
        }
    }
}

}  // namespace

std::string canonicalText(const JSON& value, TextOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

std::string canonicalBytes(std::string_view ofSigned) {
    JSON document = readJSON(ofSigned, AnnouncementManifestDecoder::readOptions);
    // Checked first because erasing by name needs an object. A missing signature is no error, so
    // the unsigned and signed forms of a document give the same bytes.
    if (!document.is_object()) failCanonicalisation();
    // Only the top-level signature is left out; members whose value is null stay.
    document.erase("signature");
    return canonicalText(document, {});
}

}  // namespace korvel::AnnouncementCanonicaliser
