/*
 * Adds fixed token ids around an encoded sequence. The factory reads the JSON description once and
 * reduces each supported type to two id lists, one for the front and one for the back, or to a
 * chain of such steps. Processing then only inserts these lists and needs no JSON or token names,
 * so malformed descriptions surface at load time.
 */
#include "KORVELTokenizers/PostProcessor.h"

#include "KORVELTokenizers/ConfigurationReading.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel::tokenizers {

namespace {

// Being noreturn, it lets the checks below dereference iterators right after a failed test would
// have called it.
[[noreturn]] void malformed(const std::string& what) {
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration, what);
}

// The ids before and after the sequence, as one template lays them out.
class SurroundingPostProcessor final : public PostProcessor {
public:
    SurroundingPostProcessor(std::vector<std::int32_t> before, std::vector<std::int32_t> after)
        : before_(std::move(before)), after_(std::move(after)) {}
    // With before {1} and after {2}, {5, 6} becomes {1, 5, 6, 2}. An empty sequence still receives
    // both lists, giving {1, 2}.
    void process(std::vector<std::int32_t>& ids) const override {
        ids.insert(ids.begin(), before_.begin(), before_.end());
        ids.insert(ids.end(), after_.begin(), after_.end());
    }

private:
    std::vector<std::int32_t> before_;
    std::vector<std::int32_t> after_;
};

class SequencePostProcessor final : public PostProcessor {
public:
    explicit SequencePostProcessor(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
    // Later steps wrap around earlier ones: if the first adds 1 and 2 and the second adds 3 and 4,
    // the result is 3, 1, the sequence, 2, 4.
    void process(std::vector<std::int32_t>& ids) const override {
        for (const auto& step : steps_) step->process(ids);
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// Reads the id from a [text, id] pair: "cls": ["[CLS]", 101] gives 101. The text half is not
// compared with the vocabulary.
std::int32_t pairID(const nlohmann::json& description, const char* key) {
    const auto value = description.find(key);
    if (value == description.end() || !value->is_array() || value->size() != 2 || !(*value)[1].is_number_integer()) {
        malformed(std::string("the post-processor has no token pair \"") + key + "\"");
    }
    return (*value)[1].get<std::int32_t>();
}

// Splits the template at its sequence item: for a start token, the sequence and an end token, the
// first one's ids go to before and the last one's to after.
std::unique_ptr<PostProcessor> makeTemplate(const nlohmann::json& description) {
    const nlohmann::json& single = requiredArray(description, "single", "TemplateProcessing post-processor");
    const auto specialTokens = description.find("special_tokens");
    std::vector<std::int32_t> before;
    std::vector<std::int32_t> after;
    bool sequenceSeen = false;
    for (const auto& item : single) {
        if (item.contains("Sequence")) {
            sequenceSeen = true;
            continue;
        }
        const auto special = item.find("SpecialToken");
        // An item that is no JSON object also ends up here, because contains and find treat it as
        // having no such key.
        if (special == item.end() || !special->is_object()) malformed("a template item is neither a sequence nor a special token");
        const std::string name = requiredString(*special, "id", "template special token");
        // Must come before the lookup by name: operator[] on a const JSON object requires the key
        // to exist.
        if (specialTokens == description.end() || !specialTokens->contains(name)) malformed("the template token " + name + " is not defined");
        const auto& ids = requiredArray((*specialTokens)[name], "ids", "template special token");
        for (const auto& id : ids) {
            // One template token may stand for several ids; they are added in their listed order,
            // all on the same side.
            if (!id.is_number_integer()) malformed("the template token " + name + " has an invalid id");
            (sequenceSeen ? after : before).push_back(id.get<std::int32_t>());
        }
    }
    return std::make_unique<SurroundingPostProcessor>(std::move(before), std::move(after));
}

}  // namespace

std::unique_ptr<PostProcessor> makePostProcessor(const nlohmann::json& description, int depth) {
    if (description.is_null()) return nullptr;
    const std::string type = componentType(description, "post-processor");
    if (type == "TemplateProcessing") return makeTemplate(description);
    // Two empty lists make a step that leaves the ids as they are.
    if (type == "ByteLevel") return std::make_unique<SurroundingPostProcessor>(std::vector<std::int32_t>{}, std::vector<std::int32_t>{});
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        return std::make_unique<SurroundingPostProcessor>(std::vector<std::int32_t>{pairID(description, "cls")},
                                                          std::vector<std::int32_t>{pairID(description, "sep")});
    }
    if (type == "Sequence") {
        // Limits the recursion below before it goes one level deeper.
        checkNesting(depth, "post-processor");
        std::vector<std::unique_ptr<PostProcessor>> steps;
        for (const auto& step : requiredArray(description, "processors", "Sequence post-processor")) {
            // Null steps are left out, so the stored pointers can be called without a test.
            if (auto processor = makePostProcessor(step, depth + 1)) steps.push_back(std::move(processor));
        }
        return std::make_unique<SequencePostProcessor>(std::move(steps));
    }
    throw KORVELTokenizerError(KORVELTokenizerError::Kind::unsupportedComponent, "post-processor " + type);
}

}  // namespace korvel::tokenizers
