/*
 * Rewrites a text segment in place by the rules of a JSON description. The factory at the end maps
 * each type name to one class and calls itself for the steps of a Sequence, so a description
 * becomes a tree of objects. Patterns and ICU handles are set up in constructors, which lets a bad
 * description fail while loading; normalize is const and keeps its working buffers local. In a
 * Sequence each step sees the text the step before it left, so the order of steps decides the
 * result.
 */
#include "KORVELTokenizers/Normalizer.h"

#include <algorithm>
#include <vector>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "KORVELTokenizers/ConfigurationReading.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "KORVELTokenizers/RegexPattern.h"
#include "KORVELTokenizers/UTF8.h"

namespace korvel::tokenizers {

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass the
// test for < 0x80. Empty text counts as ASCII.
bool isASCII(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Holds a pointer to an ICU singleton. ICU owns that object, so there is no destructor here and
// the pointer must not be deleted.
class UnicodeNormalizer final : public Normalizer {
public:
    enum class Form { nfc, nfd, nfkc, nfkd };
    explicit UnicodeNormalizer(Form form) : form_(form) {
        UErrorCode status = U_ZERO_ERROR;
        switch (form) {
        case Form::nfc: normalizer_ = icu::Normalizer2::getNFCInstance(status); break;
        case Form::nfd: normalizer_ = icu::Normalizer2::getNFDInstance(status); break;
        case Form::nfkc: normalizer_ = icu::Normalizer2::getNFKCInstance(status); break;
        case Form::nfkd: normalizer_ = icu::Normalizer2::getNFKDInstance(status); break;
        }
        // Checked once here so that normalize can use normalizer_ without a null test.
        if (U_FAILURE(status) || !normalizer_) {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "Unicode normalization data");
        }
    }

    void normalize(std::string& text) const override {
        // ASCII is invariant under every normalization form; most text takes this path.
        if (isASCII(text)) return;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        // Text already in the wanted form returns before a second string is built and converted
        // back to UTF-8.
        if (normalizer_->isNormalized(input, status) && U_SUCCESS(status)) return;
        // ICU calls do nothing when handed a failed status, so an error from isNormalized has to
        // be cleared before normalize runs.
        status = U_ZERO_ERROR;
        const icu::UnicodeString output = normalizer_->normalize(input, status);
        // The text is cleared only after this test, so a failed conversion leaves the segment as
        // it came in.
        if (U_FAILURE(status)) return;
        text.clear();
        output.toUTF8String(text);
    }

private:
    [[maybe_unused]] Form form_;
    const icu::Normalizer2* normalizer_ = nullptr;
};

class LowercaseNormalizer final : public Normalizer {
public:
    void normalize(std::string& text) const override {
        if (isASCII(text)) {
            for (char& c : text) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            return;
        }
        icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
        // The root locale keeps the result independent of the machine's settings: under a Turkish
        // locale "I" would become a dotless "ı". The UTF-8 length may change, hence the rebuild of
        // text.
        value.toLower(icu::Locale::getRoot());
        text.clear();
        value.toUTF8String(text);
    }
};

// Replaces non-overlapping matches from left to right. With literal "aa" and content "b", "aaa"
// becomes "ba". Inserted content goes to a separate buffer and is not searched again.
class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(const nlohmann::json& pattern, std::string content) : content_(std::move(content)) {
        if (pattern.contains("String")) {
            literal_ = requiredString(pattern, "String", "Replace pattern");
        } else if (pattern.contains("Regex")) {
            regex_ = std::make_unique<RegexPattern>(requiredString(pattern, "Regex", "Replace pattern"));
        } else {
            throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, "a Replace pattern is neither String nor Regex");
        }
    }

    void normalize(std::string& text) const override {
        // An empty literal is found at every position without moving last forward, so the loop
        // below would never end.
        if (!regex_ && literal_.empty()) return;
        std::string out;
        std::size_t last = 0;
        bool changed = false;
        // Copies the untouched bytes between the previous match and this one, then the
        // replacement. It relies on matches arriving in ascending order, as start - last would
        // otherwise wrap around.
        auto replaceSpan = [&](std::size_t start, std::size_t end) {
            out.append(text, last, start - last);
            out.append(content_);
            last = end;
            changed = true;
        };
        if (regex_) {
            regex_->forEachMatch(text, replaceSpan);
        } else {
            for (std::size_t found = text.find(literal_); found != std::string::npos; found = text.find(literal_, last)) {
                replaceSpan(found, found + literal_.size());
            }
        }
        if (!changed) return;
        // The tail after the last match; last may equal text.size(), which appends nothing.
        out.append(text, last, std::string::npos);
        text.swap(out);
    }

private:
    std::string literal_;
    std::unique_ptr<RegexPattern> regex_;
    std::string content_;
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    // Empty text stays empty. Otherwise the prefix is added unconditionally, so text that already
    // starts with it carries it twice.
    void normalize(std::string& text) const override {
        if (!text.empty()) text.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& text) const override {
        std::size_t begin = 0;
        std::size_t end = text.size();
        if (left_) {
            while (begin < end) {
                const std::size_t length = validSequenceLength(text, begin);
                // A length of 0 ends the stripping, which also keeps the loop from standing still
                // on bytes that form no valid sequence.
                if (length == 0 || !isWhitespace(scalarAt(text, begin, length))) break;
                begin += length;
            }
        }
        if (right_) {
            while (end > begin) {
                // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last
                // character. For "a" followed by a three-byte character, end is 4 and start goes
                // 3, 2, 1.
                std::size_t start = end - 1;
                while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
                const std::size_t length = validSequenceLength(text, start);
                if (length == 0 || !isWhitespace(scalarAt(text, start, length))) break;
                end = start;
            }
        }
        text = text.substr(begin, end - begin);
    }

private:
    bool left_;
    bool right_;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    // For example, Prepend "_" followed by Replace " " with "_" turns "a b" into "_a b" and then
    // "_a_b".
    void normalize(std::string& text) const override {
        for (const auto& step : steps_) step->normalize(text);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& description, int depth) {
    if (description.is_null()) return nullptr;
    const std::string type = componentType(description, "normalizer");
    if (type == "NFC") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfc);
    if (type == "NFD") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfd);
    if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfkc);
    if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfkd);
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (type == "Replace") {
        return std::make_unique<ReplaceNormalizer>(requiredObject(description, "pattern", "Replace normalizer"),
                                                   requiredString(description, "content", "Replace normalizer"));
    }
    if (type == "Prepend") return std::make_unique<PrependNormalizer>(requiredString(description, "prepend", "Prepend normalizer"));
    if (type == "Strip") {
        // A side that the description does not mention is stripped.
        return std::make_unique<StripNormalizer>(optionalBool(description, "strip_left", true), optionalBool(description, "strip_right", true));
    }
    if (type == "Sequence") {
        // Runs before the recursion below, so the depth of a hostile or broken description cannot
        // exhaust the stack.
        checkNesting(depth, "normalizer");
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (const auto& step : requiredArray(description, "normalizers", "Sequence normalizer")) {
            // Null steps give nullptr and are dropped, so SequenceNormalizer can call each stored
            // step without a check. A Sequence left with no steps changes nothing.
            if (auto normalizer = makeNormalizer(step, depth + 1)) steps.push_back(std::move(normalizer));
        }
        return std::make_unique<SequenceNormalizer>(std::move(steps));
    }
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "normalizer " + type);
}

}  // namespace korvel::tokenizers
