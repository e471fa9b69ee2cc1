/*
 * Turns JSON text into a nlohmann document in one pass, refusing repeated keys and excess nesting
 * while the parser is still running. readJSON sends the parser's events through a filter that
 * either hands each one on to the DOM builder or returns false, which ends the parse. The filter
 * keeps the reason for its refusal, and readJSON turns that into a JSONReaderError. Syntax errors
 * arrive as nlohmann exceptions instead and leave as the same error type.
 */
#include "KORVELCore/Foundation/JSONReader.h"

#include <set>
#include <vector>

namespace korvel {

std::string JSONReaderError::description() const {
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

namespace {

// Builds the document with nlohmann's own DOM builder while remembering, for every open object,
// the keys seen so far, so a repeated key stops the read instead of overwriting a value.
class DuplicateRefusingBuilder {
public:
    // The true makes the DOM builder throw on a parse error instead of returning false. It builds
    // straight into result, which must therefore outlive this object.
    DuplicateRefusingBuilder(JSON& result, std::size_t maximumDepth) : builder_(result, true), maximumDepth_(maximumDepth) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(JSON::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(JSON::number_unsigned_t value) { return builder_.number_unsigned(value); }
    bool number_float(JSON::number_float_t value, const JSON::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(JSON::string_t& value) { return builder_.string(value); }
    bool binary(JSON::binary_t& value) { return builder_.binary(value); }
    bool start_object(std::size_t size) {
        if (!enter()) return false;
        // Only objects push a key set, so once a nested container closes, back() is again the set
        // of the object whose keys are being read.
        keys_.emplace_back();
        return builder_.start_object(size);
    }
    bool key(JSON::string_t& value) {
        if (!keys_.back().insert(value).second) {
            duplicate_ = value;
            return false;
        }
        return builder_.key(value);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
        return builder_.parse_error(position, token, error);
    }

    const std::optional<std::string>& duplicate() const { return duplicate_; }
    bool tooDeep() const { return tooDeep_; }

private:
    bool enter() {
        // With a limit of 2, "[[[" is refused at its third bracket, when depth_ is already 2.
        if (maximumDepth_ != 0 && depth_ >= maximumDepth_) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<JSON> builder_;
    std::vector<std::set<std::string, std::less<>>> keys_;
    std::optional<std::string> duplicate_;
    std::size_t maximumDepth_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

JSON readJSON(std::string_view text, JSONReadOptions options) {
    JSON result;
    DuplicateRefusingBuilder builder(result, options.maximumDepth);
    try {
        const bool complete = JSON::sax_parse(text.begin(), text.end(), &builder);
        if (!complete) {
            if (builder.tooDeep()) {
                throw JSONReaderError(JSONReaderError::Kind::tooDeep,
                                      "more than " + std::to_string(options.maximumDepth) + " nested objects and arrays");
            }
            if (builder.duplicate()) {
                throw JSONReaderError(JSONReaderError::Kind::duplicateKey,
                                      "repeated key \"" + *builder.duplicate() + "\" in one object");
            }
            throw JSONReaderError(JSONReaderError::Kind::syntax, "the text is not valid JSON");
        }
    } catch (const nlohmann::json::exception& error) {
        throw JSONReaderError(JSONReaderError::Kind::syntax, error.what());
    }
    // Checked on the finished document, so malformed text is reported as a syntax error first.
    if (options.requireContainerAtTop && !result.is_object() && !result.is_array()) {
        throw JSONReaderError(JSONReaderError::Kind::topLevelNotContainer,
                              "the top-level value is neither an object nor an array");
    }
    return result;
}

}  // namespace korvel
