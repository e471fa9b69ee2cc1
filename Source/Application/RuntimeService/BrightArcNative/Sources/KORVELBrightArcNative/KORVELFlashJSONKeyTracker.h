#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::brightarc {

// The keys of every open object of a JSON text that is read byte by byte, so that a key which
// would repeat one already written in the same object can be refused before it is written. Keys
// compare as decoded text: escapes are resolved ("\u0061" is "a"), surrogate pairs included.
//
// It reads only what the byte grammar has already accepted, so it relies on the text being
// well-formed so far and checks nothing else. The keys it holds are bounded: more than
// `maximumKeyBytes` in all, or containers nested deeper than `maximumDepth`, fail with
// KORVELFlashError "schema_state_complexity_exceeded".
//
// A value used by one task at a time.
class KORVELFlashJSONKeyTracker final {
public:
    static constexpr std::size_t maximumKeyBytes = 262144;
    static constexpr std::size_t maximumDepth = 4096;

    // Reads one byte. False when the byte closes a key that repeats one of its object (the
    // tracker is then left as it was).
    bool feed(std::uint8_t byte);

    // Whether `bytes`, read from here, would close a key that repeats one of its object (keys
    // written inside `bytes` count too). Changes nothing.
    bool wouldRepeatKey(std::string_view bytes) const;

private:
    enum class Lexer : std::uint8_t { outside, plain, escape, hex };
    struct Container {
        bool object = false;
        bool expectingKey = false;
        std::set<std::string, std::less<>> keys;
    };

    // The part of the state a byte changes, apart from the keys themselves.
    struct Scan {
        Lexer lexer = Lexer::outside;
        bool key = false;        // the open string is a key
        int hexDigits = 0;
        std::uint32_t hexValue = 0;
        std::uint32_t highSurrogate = 0;  // of an escaped pair whose low half is still to come
        std::string partial;     // the open key, decoded so far
    };
    enum class Step : std::uint8_t { none, openObject, openArray, close, comma, keyClosed };

    // Advances `scan` over `byte` given whether the innermost container expects a key; tells what
    // the byte did to the structure.
    static Step step(Scan& scan, std::uint8_t byte, bool expectingKey);

    std::vector<Container> containers_;
    Scan scan_;
    std::size_t keyBytes_ = 0;
};

}  // namespace korvel::brightarc
