/*
 * Gives template operators, methods and filters the results Python would give for text, whole
 * numbers and call arguments. The argument readers look a parameter up by position, then by
 * keyword, and turn it into a C++ value or a fallback. The text helpers decode UTF-8 into scalars
 * where character boundaries matter and work on raw bytes where a substring search is enough. The
 * word-casing helpers are built on the shared case mapping. No state is kept between calls, and a
 * rejected input leaves through one throwing helper.
 */
#include "KORVELTokenizers/JinjaPython.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers::jinja {

using ErrorKind = KORVELChatTemplateError::Kind;

// Being noreturn matters to the callers: after a failed check they go straight on to use the
// value, with no return of their own.
[[noreturn]] void fail(const std::string& message) { throw KORVELChatTemplateError(ErrorKind::render, message); }

void requireDefined(const Value& value) {
    if (value.isUndefined()) fail("'" + value.undefinedName() + "' is undefined");
}

// Python's str.isspace() scalars.
bool isPythonSpace(char32_t c) { return isWhitespace(c) || (c >= 0x1C && c <= 0x1F); }

// A positional value wins over a keyword of the same name. The result points into the caller's
// vectors, so it is valid only while those stay alive and unchanged; null means the argument was
// not given.
const Value* argument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name) {
    if (index < arguments.size()) return &arguments[index];
    for (const auto& [key, value] : keywords) {
        if (key == name) return &value;
    }
    return nullptr;
}

// An explicit None counts as not given and yields the fallback; other non-string values are
// refused rather than converted.
std::string stringArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name,
                           std::string fallback) {
    const Value* value = argument(arguments, keywords, index, name);
    if (!value || value->isNone()) return fallback;
    if (!value->isString()) fail("the argument '" + std::string(name) + "' must be a string");
    return value->string();
}

// Bools are accepted because Python's bool is a kind of int. None falls back here just as in
// stringArgument.
std::int64_t integerArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name,
                             std::int64_t fallback) {
    const Value* value = argument(arguments, keywords, index, name);
    if (!value || value->isNone()) return fallback;
    if (!value->isInteger() && !value->isBool()) fail("the argument '" + std::string(name) + "' must be an integer");
    return value->integer();
}

// Unlike the string and integer readers, an explicit None does not select the fallback: it is
// tested for truth and gives false.
bool boolArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name, bool fallback) {
    const Value* value = argument(arguments, keywords, index, name);
    return value ? value->truthy() : fallback;
}

std::string caseMapped(const std::string& text, bool upper) {
    // ASCII text skips ICU, and each byte maps to one byte. The cast to unsigned is needed because
    // a signed char would make bytes from 0x80 up negative and so pass the test.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = text;
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    if (upper) {
        // The root locale keeps the result independent of the machine's language settings, such as
        // the Turkish dotted i. The length may change: "ß" becomes "SS" in upper case.
        value.toUpper(icu::Locale::getRoot());
    } else {
        value.toLower(icu::Locale::getRoot());
    }
    std::string out;
    value.toUTF8String(out);
    return out;
}

// The given characters form a set, not a prefix or suffix: stripping "xy" from "xxabyx" on both
// sides leaves "ab". A missing or None argument means whitespace. Scalars are used so that a
// multi-byte character is removed whole or not at all.
std::string strip(const std::string& text, const Value* characters, bool left, bool right) {
    std::u32string scalars = toScalars(text);
    std::u32string set;
    const bool whitespace = !characters || characters->isNone();
    if (!whitespace) {
        if (!characters->isString()) fail("strip arguments must be strings");
        set = toScalars(characters->string());
    }
    auto strippable = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    if (left) {
        while (begin < end && strippable(scalars[begin])) ++begin;
    }
    if (right) {
        while (end > begin && strippable(scalars[end - 1])) --end;
    }
    return fromScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

Value split(const std::string& text, const Value* separator, std::int64_t maximum) {
    Array parts;
    if (!separator || separator->isNone()) {
        // Runs of whitespace separate; leading and trailing whitespace give no empty parts.
        const std::u32string scalars = toScalars(text);
        std::size_t position = 0;
        while (position < scalars.size()) {
            while (position < scalars.size() && isPythonSpace(scalars[position])) ++position;
            if (position >= scalars.size()) break;
            if (maximum >= 0 && static_cast<std::int64_t>(parts.size()) == maximum) {
                std::size_t end = scalars.size();
                while (end > position && isPythonSpace(scalars[end - 1])) --end;
                parts.push_back(Value(fromScalars(std::u32string_view(scalars).substr(position, end - position))));
                break;
            }
            const std::size_t start = position;
            while (position < scalars.size() && !isPythonSpace(scalars[position])) ++position;
            parts.push_back(Value(fromScalars(std::u32string_view(scalars).substr(start, position - start))));
        }
        return Value(std::move(parts));
    }
    if (!separator->isString()) fail("split separator must be a string");
    const std::string& delimiter = separator->string();
    // An empty delimiter would be found at the same place forever, and the loop below would never
    // advance.
    if (delimiter.empty()) fail("empty separator");
    std::size_t start = 0;
    while (true) {
        // The limit counts cuts, not parts: "a,b,c" with a maximum of 1 gives "a" and "b,c". A
        // negative maximum means no limit.
        if (maximum >= 0 && static_cast<std::int64_t>(parts.size()) == maximum) break;
        const std::size_t found = text.find(delimiter, start);
        if (found == std::string::npos) break;
        parts.push_back(Value(text.substr(start, found - start)));
        start = found + delimiter.size();
    }
    // The tail is added even when empty, so adjacent or trailing delimiters give empty parts:
    // "a,,b" gives three and "a," gives two.
    parts.push_back(Value(text.substr(start)));
    return Value(std::move(parts));
}

// A negative count replaces every match. The size goes to the evaluator while the output grows,
// not just at the end, since a short template can ask for a very long result.
std::string replaceAll(Evaluator& evaluator, const std::string& text, const std::string& old, const std::string& replacement,
                       std::int64_t count) {
    std::string out;
    std::int64_t done = 0;
    if (old.empty()) {
        // Python inserts the replacement before every character and at the end.
        const std::u32string scalars = toScalars(text);
        // The index runs one past the last scalar to reach the slot at the end: "ab" with "-"
        // gives "-a-b-", or "-a-b" when count is 2.
        for (std::size_t i = 0; i <= scalars.size(); ++i) {
            if (count < 0 || done < count) {
                out += replacement;
                ++done;
            }
            if (i < scalars.size()) appendUTF8(out, scalars[i]);
            evaluator.checkSize(out.size());
        }
        return out;
    }
    std::size_t start = 0;
    while (count < 0 || done < count) {
        const std::size_t found = text.find(old, start);
        if (found == std::string::npos) break;
        out.append(text, start, found - start);
        out += replacement;
        evaluator.checkSize(out.size());
        // Searching resumes after the match in the source, so inserted text is never searched
        // again: "aaa" with "aa" replaced by "b" gives "ba".
        start = found + old.size();
        ++done;
    }
    out.append(text, start, std::string::npos);
    evaluator.checkSize(out.size());
    return out;
}

// Working byte by byte does not disturb UTF-8, because each byte of a multi-byte character is 0x80
// or higher and matches no case.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::int64_t checkedInteger(long double value) {
    if (value > static_cast<long double>(std::numeric_limits<std::int64_t>::max()) ||
        value < static_cast<long double>(std::numeric_limits<std::int64_t>::min())) {
        fail("integer overflow");
    }
    return static_cast<std::int64_t>(value);
}

// Python's floor division and modulo on integers.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
    if (b == 0) fail("integer division or modulo by zero");
    // The one quotient that does not fit in 64 bits; in C++ the division itself would be
    // undefined.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) fail("integer overflow");
    std::int64_t quotient = a / b;
    // C++ truncates towards zero, so an inexact quotient with operands of opposite sign is one too
    // high: -7 / 2 gives -3, corrected to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --quotient;
    return quotient;
}

std::int64_t floorModulo(std::int64_t a, std::int64_t b) {
    if (b == 0) fail("integer division or modulo by zero");
    // The answer is 0 for any dividend, and returning early avoids the undefined minimum % -1.
    if (b == -1) return 0;
    std::int64_t remainder = a % b;
    // The result takes the sign of the divisor: -7 modulo 3 starts as -1 and becomes 2, while 7
    // modulo -3 starts as 1 and becomes -2. The two terms have opposite signs, so the sum cannot
    // overflow.
    if (remainder != 0 && ((remainder < 0) != (b < 0))) remainder += b;
    return remainder;
}

bool isIntegral(const Value& value) { return value.isInteger() || value.isBool(); }

// Pairs come out as tuples in the order of the entries, which is what lets a loop unpack them into
// key and value.
Value itemsOf(const Object& object) {
    Array items;
    items.reserve(object.entries.size());
    for (const auto& [key, value] : object.entries) items.push_back(Value::tuple(Array{Value(key), value}));
    return Value(std::move(items));
}

// The rest is lowered, not kept: "hELLO" becomes "Hello".
std::string capitalized(const std::string& text) {
    std::u32string scalars = toScalars(text);
    if (scalars.empty()) return text;
    const std::string first = caseMapped(fromScalars(std::u32string_view(scalars).substr(0, 1)), true);
    return first + caseMapped(fromScalars(std::u32string_view(scalars).substr(1)), false);
}

std::string titled(const std::string& text) {
    std::string out;
    bool previousCased = false;
    const std::u32string scalars = toScalars(text);
    for (const char32_t scalar : scalars) {
        const std::string one = fromScalars(std::u32string_view(&scalar, 1));
        // A scalar counts as a letter when its upper and lower forms differ. Anything else ends
        // the word, so "it's 2nd" becomes "It'S 2Nd".
        const bool letter = caseMapped(one, true) != caseMapped(one, false);
        out += letter ? caseMapped(one, !previousCased) : one;
        previousCased = letter;
    }
    return out;
}

}  // namespace korvel::tokenizers::jinja
