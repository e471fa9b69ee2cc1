/*
 * Follows JSON text byte by byte and spots a key that would repeat within its object. One small
 * lexer, `step`, moves a scan over each byte and reports what that did to the nesting, and both
 * callers act on the report. `feed` applies it to the tracker's own stack of containers, while
 * `wouldRepeatKey` plays a run of bytes against a copy of the scan and a few overlays. Both look
 * for the repeat before stepping over the closing quote, when the key is fully decoded but not yet
 * recorded.
 */
#include "KORVELBrightArcNative/KORVELFlashJSONKeyTracker.h"

#include <algorithm>
#include <utility>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/UTF8.h"

namespace korvel::brightarc {

namespace {

int hexDigit(std::uint8_t byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return 0;  // the grammar lets nothing else through
}

[[noreturn]] void failComplexity() { throw KORVELFlashError("schema_state_complexity_exceeded"); }

}  // namespace

// Knows nothing of the container stack: the caller passes in whether a key may start here and
// applies the returned step itself. That lets `feed` and `wouldRepeatKey` share one lexer over
// different state.
KORVELFlashJSONKeyTracker::Step KORVELFlashJSONKeyTracker::step(Scan& scan, std::uint8_t byte, bool expectingKey) {
    switch (scan.lexer) {
        case Lexer::outside:
            switch (byte) {
                case '"':
                    scan.lexer = Lexer::plain;
                    // Fixed at the opening quote for the whole string. Strings that are values are
                    // still walked, so that braces and commas inside them are not taken for
                    // structure, but their text is not stored.
                    scan.key = expectingKey;
                    scan.partial.clear();
                    return Step::none;
                case '{': return Step::openObject;
                case '[': return Step::openArray;
                case '}':
                case ']': return Step::close;
                case ',': return Step::comma;
                default: return Step::none;
            }
        case Lexer::plain:
            if (byte == '"') {
                scan.lexer = Lexer::outside;
                return scan.key ? Step::keyClosed : Step::none;
            }
            if (byte == '\\') {
                scan.lexer = Lexer::escape;
            } else if (scan.key) {
                scan.partial.push_back(static_cast<char>(byte));
            }
            return Step::none;
        case Lexer::escape:
            // Every escape except u is one byte long, so the lexer returns to plain before the
            // byte is examined. A quote read in the escape state therefore never closes the
            // string.
            scan.lexer = Lexer::plain;
            if (byte == 'u') {
                scan.lexer = Lexer::hex;
                scan.hexDigits = 0;
                scan.hexValue = 0;
            } else if (scan.key) {
                char decoded = static_cast<char>(byte);  // '"', '\\' and '/' stand for themselves
                switch (byte) {
                    case 'b': decoded = '\b'; break;
                    case 'f': decoded = '\f'; break;
                    case 'n': decoded = '\n'; break;
                    case 'r': decoded = '\r'; break;
                    case 't': decoded = '\t'; break;
                    default: break;
                }
                scan.partial.push_back(decoded);
            }
            return Step::none;
        case Lexer::hex:
            // Builds the value from the left: the digits 0041 give 0, 0, 4 and then 65, the letter
            // A.
            scan.hexValue = scan.hexValue * 16 + static_cast<std::uint32_t>(hexDigit(byte));
            if (++scan.hexDigits < 4) return Step::none;
            scan.lexer = Lexer::plain;
            if (scan.hexValue >= 0xD800 && scan.hexValue <= 0xDBFF) {
                // A high half is no character by itself, so nothing is appended until the low half
                // arrives.
                scan.highSurrogate = scan.hexValue;
            } else if (scan.hexValue >= 0xDC00 && scan.hexValue <= 0xDFFF) {
                // For D83D followed by DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, appended as
                // one character of four UTF-8 bytes.
                if (scan.key) utf8::appendUTF8(scan.partial, static_cast<char32_t>(0x10000 + ((scan.highSurrogate - 0xD800) << 10) + (scan.hexValue - 0xDC00)));
                scan.highSurrogate = 0;
            } else if (scan.key) {
                utf8::appendUTF8(scan.partial, static_cast<char32_t>(scan.hexValue));
            }
            return Step::none;
    }
    return Step::none;
}

bool KORVELFlashJSONKeyTracker::feed(std::uint8_t byte) {
    Container* inner = containers_.empty() ? nullptr : &containers_.back();
    const bool expectingKey = inner != nullptr && inner->object && inner->expectingKey;
    // Must run before `step`, which would already leave the string; returning here keeps scan and
    // containers unchanged. The plain state is required because a quote after a backslash belongs
    // to the key.
    if (scan_.lexer == Lexer::plain && scan_.key && byte == '"' && inner != nullptr && inner->keys.contains(scan_.partial)) {
        return false;
    }
    switch (step(scan_, byte, expectingKey)) {
        case Step::none:
            // The open key counts while it is still growing, so an endless key is stopped without
            // waiting for its closing quote.
            if (scan_.key && keyBytes_ + scan_.partial.size() > maximumKeyBytes) failComplexity();
            break;
        case Step::openObject:
        case Step::openArray:
            if (containers_.size() >= maximumDepth) failComplexity();
            // An object expects a key from its first byte; an array starts with false and no comma
            // changes that, so its strings are always values.
            containers_.push_back({byte == '{', byte == '{', {}});
            break;
        case Step::close:
            if (inner != nullptr) {
                // Gives back exactly what each key added when it closed, so the limit covers the
                // keys of open containers only.
                for (const auto& key : inner->keys) keyBytes_ -= key.size() + 1;
                containers_.pop_back();
            }
            break;
        case Step::comma:
            if (inner != nullptr && inner->object) inner->expectingKey = true;
            break;
        case Step::keyClosed:
            if (inner != nullptr) {
                // The extra byte makes even an empty key count, which bounds the number of keys as
                // well as their length.
                keyBytes_ += scan_.partial.size() + 1;
                if (keyBytes_ > maximumKeyBytes) failComplexity();
                inner->keys.insert(std::move(scan_.partial));
                inner->expectingKey = false;
            }
            scan_.partial.clear();
            break;
    }
    return true;
}

bool KORVELFlashJSONKeyTracker::wouldRepeatKey(std::string_view bytes) const {
    // Containers opened inside `bytes`, and what `bytes` changes of the open ones.
    struct Opened {
        bool object;
        bool expectingKey;
        std::vector<std::string> keys;
    };
    // From here on only local copies change. Containers opened by `bytes` live in `opened`; those
    // already open are read from `containers_`, with changes laid over them by index.
    Scan scan = scan_;
    std::size_t open = containers_.size();  // of `containers_`, those still open
    std::vector<Opened> opened;
    std::vector<std::pair<std::size_t, bool>> expecting;      // later entries win
    std::vector<std::pair<std::size_t, std::string>> written;  // keys added to open containers
    const auto expectingOf = [&](std::size_t index) {
        // Searched from the newest entry back, since one container can gain several entries: after
        // a comma and a key it holds true and then false, and false is current. Without an entry
        // the stored flag applies.
        for (auto it = expecting.rbegin(); it != expecting.rend(); ++it) {
            if (it->first == index) return it->second;
        }
        return containers_[index].expectingKey;
    };
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        const bool innerOpened = !opened.empty();
        const bool innerObject = innerOpened ? opened.back().object : open > 0 && containers_[open - 1].object;
        const bool expectingKey =
            innerObject && (innerOpened ? opened.back().expectingKey : expectingOf(open - 1));
        if (scan.lexer == Lexer::plain && scan.key && byte == '"') {
            const std::string& key = scan.partial;
            bool repeat;
            if (innerOpened) {
                repeat = std::find(opened.back().keys.begin(), opened.back().keys.end(), key) != opened.back().keys.end();
            } else {
                // With {"a":1 already fed, the bytes ,"a" reach this at the last quote and find a
                // among the stored keys. Keys added earlier in `bytes` are found in `written`
                // instead.
                repeat = open > 0 && (containers_[open - 1].keys.contains(key) ||
                                      std::find(written.begin(), written.end(), std::pair(open - 1, key)) != written.end());
            }
            if (repeat) return true;
        }
        switch (step(scan, byte, expectingKey)) {
            case Step::none: break;
            case Step::openObject:
            case Step::openArray: opened.push_back({byte == '{', byte == '{', {}}); break;
            case Step::close:
                if (innerOpened) {
                    opened.pop_back();
                } else if (open > 0) {
                    // `open` only ever shrinks, because new containers go to `opened`. An index is
                    // thus never reused, and entries left behind by a closed container cannot
                    // match a later one.
                    --open;
                }
                break;
            case Step::comma:
                if (!innerObject) break;
                if (innerOpened) {
                    opened.back().expectingKey = true;
                } else {
                    expecting.emplace_back(open - 1, true);
                }
                break;
            case Step::keyClosed:
                if (innerOpened) {
                    opened.back().keys.push_back(std::move(scan.partial));
                    opened.back().expectingKey = false;
                } else if (open > 0) {
                    written.emplace_back(open - 1, std::move(scan.partial));
                    expecting.emplace_back(open - 1, false);
                }
                scan.partial.clear();
                break;
        }
    }
    return false;
}

}  // namespace korvel::brightarc
