/*
 * Parses the JSON as a stream of events. Most values go into a document tree, but an object at
 * model.vocab and an array at model.merges go straight into flat lists and never enter the tree. A
 * mode decides how the next event is read, and containers of the tree are tracked on a stack. Any
 * handler that returns false stops the parse, and the first recorded message becomes the exception
 * text.
 */
#include "KORVELTokenizers/TokenizerFileReader.h"

#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel::tokenizers {

namespace {

using json = nlohmann::json;

class Reader final : public nlohmann::json_sax<json> {
public:
    explicit Reader(TokenizerFile& file) : file_(file) {}

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override {
        if (mode_ == Mode::vocabulary) return vocabularyEntry(v);
        return value(json(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (mode_ == Mode::vocabulary) {
            // The parser reports non-negative integers as unsigned, so this is where a large id
            // must be stopped; the cast below would otherwise turn it negative.
            if (v > static_cast<number_unsigned_t>(INT64_MAX)) return fail("a vocabulary id is out of range");
            return vocabularyEntry(static_cast<std::int64_t>(v));
        }
        return value(json(v));
    }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override {
        if (mode_ == Mode::merges) {
            // The search starts at index 1, so a leading space counts as part of the first symbol:
            // "a b" gives "a" and "b", and "  x" gives " " and "x".
            const std::size_t space = v.find(' ', 1);
            if (space == std::string::npos) return fail("the merge \"" + v + "\" has no separator");
            file_.merges.emplace_back(v.substr(0, space), v.substr(space + 1));
            return true;
        }
        if (mode_ == Mode::mergePair) {
            pair_.push_back(std::move(v));
            return true;
        }
        return value(json(std::move(v)));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (mode_ != Mode::tree) return fail(mode_ == Mode::vocabulary ? "a vocabulary id is not an integer" : "a merge is neither a pair nor a string");
        // Only an object is diverted; a "vocab" of another type, such as an array, stays in the
        // document tree.
        if (atModelMember("vocab")) {
            mode_ = Mode::vocabulary;
            file_.hasVocabulary = true;
            return true;
        }
        return open(json::object());
    }
    // Holds the key until its value arrives; in vocabulary mode that key is the token itself.
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        if (mode_ == Mode::vocabulary) {
            mode_ = Mode::tree;
            return true;
        }
        return close();
    }
    bool start_array(std::size_t) override {
        if (mode_ == Mode::merges) {
            mode_ = Mode::mergePair;
            pair_.clear();
            return true;
        }
        if (mode_ != Mode::tree) return fail(mode_ == Mode::vocabulary ? "a vocabulary id is not an integer" : "a merge is neither a pair nor a string");
        if (atModelMember("merges")) {
            mode_ = Mode::merges;
            // Set when the array opens, so an empty merges list can be told from an absent one.
            file_.hasMerges = true;
            return true;
        }
        return open(json::array());
    }
    bool end_array() override {
        if (mode_ == Mode::mergePair) {
            // Numbers and nested containers are refused on arrival, so only the count is left to
            // check: ["a"] and ["a","b","c"] both fail.
            if (pair_.size() != 2) return fail("a merge is not a pair of strings");
            file_.merges.emplace_back(std::move(pair_[0]), std::move(pair_[1]));
            mode_ = Mode::merges;
            return true;
        }
        if (mode_ == Mode::merges) {
            mode_ = Mode::tree;
            return true;
        }
        return close();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail(std::string("tokenizer.json is not valid JSON (") + error.what() + ")");
    }

    const std::string& error() const { return error_; }

private:
    enum class Mode { tree, vocabulary, merges, mergePair };

    // Keeps the first message, which lies closest to the cause, and returns false so that handlers
    // can stop the parse with `return fail(...)`.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // True when the container about to open is "model"."<member>" of the top-level object.
    bool atModelMember(const char* member) const { return stack_.size() == 2 && path_.size() == 2 && path_[1] == "model" && key_ == member; }

    // Entries are appended in file order, so a token that occurs twice appears twice. Moving from
    // `key_` is fine because the next member sets it again.
    bool vocabularyEntry(std::int64_t id) {
        file_.vocabulary.emplace_back(std::move(key_), id);
        return true;
    }

    // Stores a value as the root, under `key_` in an open object, or at the end of an open array,
    // and returns where it now lives. A repeated object key overwrites the earlier value.
    json* insert(json&& v) {
        if (stack_.empty()) {
            file_.document = std::move(v);
            return &file_.document;
        }
        json& top = *stack_.back();
        if (top.is_object()) {
            json& slot = top[key_];
            slot = std::move(v);
            return &slot;
        }
        if (mode_ != Mode::tree) return nullptr;
        top.push_back(std::move(v));
        return &top.back();
    }

    bool value(json&& v) {
        if (mode_ == Mode::vocabulary) return fail("a vocabulary id is not an integer");
        if (mode_ != Mode::tree) return fail("a merge is neither a pair nor a string");
        insert(std::move(v));
        return true;
    }

    bool open(json&& container) {
        // Checked before inserting, so no container beyond the limit is added.
        if (stack_.size() >= maximumDocumentDepth) {
            return fail("tokenizer.json nests deeper than " + std::to_string(maximumDocumentDepth) + " levels");
        }
        const std::string name = !stack_.empty() && stack_.back()->is_object() ? key_ : std::string();
        json* inserted = insert(std::move(container));
        stack_.push_back(inserted);
        path_.push_back(name);
        return true;
    }

    bool close() {
        if (stack_.empty()) return fail("unbalanced JSON");
        stack_.pop_back();
        path_.pop_back();
        return true;
    }

    TokenizerFile& file_;
    // These pointers stay valid because a parent array grows only after its open child has closed
    // and been popped. `stack_` and `path_` are pushed and popped together, which `atModelMember`
    // relies on.
    std::vector<json*> stack_;
    std::vector<std::string> path_;  // the key under which each open container sits
    std::string key_;
    Mode mode_ = Mode::tree;
    std::vector<std::string> pair_;
    std::string error_;
};

}  // namespace

// A failed parse throws, so a partly filled `file` never reaches the caller. Extra content after
// the JSON value also counts as failure.
TokenizerFile readTokenizerFile(std::string_view text) {
    TokenizerFile file;
    Reader reader(file);
    const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
    if (!parsed) {
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration,
                                   reader.error().empty() ? "tokenizer.json is not valid JSON" : reader.error());
    }
    return file;
}

}  // namespace korvel::tokenizers
