/*
 * Derives a byte limit for one decoded token from the text of a tokenizer JSON. It accepts only a
 * BPE model with a ByteLevel decoder and a non-empty vocabulary, then takes three times the
 * longest token text among the vocabulary and the added tokens. A configuration that fails these
 * checks throws KORVELFlashError.
 */
#include "KORVELBrightArcNative/KORVELFlashTokenizerFile.h"

#include <algorithm>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

[[noreturn]] void refuse() { throw KORVELFlashError("tokenizer_configuration"); }

bool hasStringMember(const JSON& object, const char* key, std::string_view value) {
    const auto found = object.find(key);
    // The type test comes first, as get_ref is valid only on a string value.
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

}  // namespace

std::int64_t KORVELFlashTokenizerFile::maximumDecodedTokenBytes(std::string_view tokenizerJSON) {
    const JSON file = readJSON(tokenizerJSON);
    if (!file.is_object()) refuse();
    const auto model = file.find("model");
    if (model == file.end() || !model->is_object() || !hasStringMember(*model, "type", "BPE")) refuse();
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object() || vocab->empty()) refuse();
    const auto decoder = file.find("decoder");
    if (decoder == file.end() || !decoder->is_object() || !hasStringMember(*decoder, "type", "ByteLevel")) refuse();

    std::size_t longest = 0;
    for (const auto& entry : vocab->items()) longest = std::max(longest, entry.key().size());
    // added_tokens is optional: when it is absent or not an array, the vocabulary alone decides,
    // and malformed items are skipped rather than refused.
    if (const auto added = file.find("added_tokens"); added != file.end() && added->is_array()) {
        for (const JSON& item : *added) {
            if (!item.is_object()) continue;
            const auto content = item.find("content");
            if (content != item.end() && content->is_string()) longest = std::max(longest, content->get_ref<const std::string&>().size());
        }
    }
    // A longest text of 10 bytes gives 30; a length of zero or an overflowing product gives no
    // bound and throws.
    const std::optional<std::int64_t> bound =
        longest == 0 || longest > static_cast<std::size_t>(INT64_MAX) ? std::nullopt : checkedMultiply(static_cast<std::int64_t>(longest), std::int64_t{3});
    if (!bound) throw KORVELFlashError("tokenizer_byte_bound");
    return *bound;
}

}  // namespace korvel::brightarc
