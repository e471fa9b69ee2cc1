/*
 * Feeds JSON metadata, as a model provider might return it, into a capability record and checks
 * which features and token limits the record then declares. A record starts with everything
 * unknown, and each absorbed document may add declarations, turn contradictory ones back to
 * unknown or lower a limit. Most tests build a fresh record, absorb documents in a given order and
 * compare the states in a fixed feature order. The last two check the static helpers that validate
 * a capability path and encode a model id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderClientError.h"

namespace korvel {
namespace {

using Feature = ProviderCapabilities::Feature;
using State = ProviderCapabilities::State;

// The id "m" matters: documents that name another model are ignored, while those with "m" or no id
// at all are absorbed.
ProviderCapabilities freshRecord() { return ProviderCapabilities::fresh("m", Date{5}, std::string(64, 'a')); }

// Absorbs the documents one after the other into the same record, all under one source label.
ProviderCapabilities absorbed(const std::vector<std::string>& documents, std::string_view source = "GET models") {
    ProviderCapabilities record = freshRecord();
    for (const std::string& document : documents) record.absorb(readJSON(document), source);
    return record;
}

// Walks the coding table of the features, so the result follows the table's order, and the
// expected lists below must be written in that order.
std::vector<State> statesOf(const ProviderCapabilities& record) {
    std::vector<State> states;
    for (const auto& [feature, raw] : EnumCoding<Feature>::cases) states.push_back(record.state(feature));
    return states;
}

TEST(ProviderCapabilitiesTests, AFreshRecordDeclaresNothingAndRoundTrips) {
    ProviderCapabilities record = freshRecord();
    EXPECT_EQ(record.status, "No capability metadata declared; capabilities remain unknown.");
    EXPECT_TRUE(record.declarations.empty());
    EXPECT_EQ(statesOf(record), std::vector<State>(7, State::unknown));
    const JSON bare = toJSON(record);
    // Limits that were not declared are left out of the JSON rather than written as null.
    EXPECT_FALSE(bare.contains("contextTokens") || bare.contains("outputTokens") || bare.contains("limitsSource"));
    EXPECT_EQ(decodeJSON<ProviderCapabilities>(bare), record);

    // The document says "vision", but the declaration is stored under "images", so different
    // provider words end in one feature.
    record.absorb(readJSON(R"({"id":"m","capabilities":{"vision":true},"context_length":4096,"max_output_tokens":512})"), "GET models");
    const JSON full = toJSON(record);
    EXPECT_EQ(full["declarations"]["images"], JSON::parse(R"({"state":"supported","source":"GET models"})"));
    EXPECT_EQ(decodeJSON<ProviderCapabilities>(full), record);
    JSON unknownState = full;
    // A state word outside the known ones must make decoding fail; it is not read as unknown.
    unknownState["declarations"]["images"]["state"] = "partial";
    EXPECT_THROW(decodeJSON<ProviderCapabilities>(unknownState), DecodingError);
}

TEST(ProviderCapabilitiesTests, AbsorbingMetadataDeclaresWhatItSaysAndNothingElse) {
    constexpr State S = State::supported, U = State::unsupported, K = State::unknown;
    struct Case {
        std::string_view name;
        std::vector<std::string> documents;
        std::vector<State> states;  // text, images, audio, video, tools, structuredOutput, streaming
    };
    // Every word in this list is valid by itself, so only their number can be the reason for
    // ignoring it.
    std::string hundredAndOne = R"({"input_modalities":[)";
    for (int i = 0; i < 101; ++i) hundredAndOne += i == 0 ? R"("text")" : R"(,"text")";
    hundredAndOne += "]}";
    // A list of input modalities counts as complete: ["text"] makes text supported and images,
    // audio and video unsupported. Flags and parameters speak only for what they name and leave
    // the rest unknown. One unknown or overlong word voids the whole list, since a list understood
    // in part cannot prove that something is missing.
    const Case cases[] = {
        {"a number is not a flag", {R"({"capabilities":{"tools":1}})"}, {K, K, K, K, K, K, K}},
        {"capability flags", {R"({"capabilities":{"text":true,"audio_input":false,"function_calling":true,"json_schema":true,"streaming":false}})"},
         {S, K, U, K, S, S, U}},
        {"text only", {R"({"input_modalities":["text"]})"}, {S, U, U, U, K, K, K}},
        {"an unknown word", {R"({"input_modalities":["text","code"]})"}, {K, K, K, K, K, K, K}},
        {"101 words", {hundredAndOne}, {K, K, K, K, K, K, K}},
        {"a word of 81 bytes", {R"({"input_modalities":["text",")" + std::string(81, 'x') + R"("]})"}, {K, K, K, K, K, K, K}},
        {"architecture", {R"({"architecture":{"input_modalities":["image","text"]}})"}, {S, S, U, U, K, K, K}},
        {"the top level wins", {R"({"input_modalities":["text"],"architecture":{"input_modalities":["image"]}})"}, {S, U, U, U, K, K, K}},
        {"a broken top level is not replaced", {R"({"input_modalities":"text","architecture":{"input_modalities":["image"]}})"},
         {K, K, K, K, K, K, K}},
        {"stream only", {R"({"supported_parameters":["stream"]})"}, {K, K, K, K, K, K, S}},
        {"parameters", {R"({"supported_parameters":["tools","response_format","seed"]})"}, {K, K, K, K, S, S, K}},
        {"another model's id", {R"({"id":"other","capabilities":{"text":true}})"}, {K, K, K, K, K, K, K}},
        {"a numeric id is no difference", {R"({"id":5,"model":"m","capabilities":{"text":true}})"}, {S, K, K, K, K, K, K}},
    };
    for (const Case& c : cases) {
        const ProviderCapabilities record = absorbed(c.documents);
        EXPECT_EQ(statesOf(record), c.states) << c.name;
    }
}

TEST(ProviderCapabilitiesTests, AContradictionStaysUnknownForGood) {
    // Both words stand for images, so a single document contradicts itself here. The state becomes
    // unknown, and the source is replaced by a fixed text about the conflict.
    ProviderCapabilities record = absorbed({R"({"capabilities":{"vision":true,"images":false}})"});
    EXPECT_EQ(record.declarations.at("images"), (ProviderCapabilities::Declaration{State::unknown, "Conflicting provider declarations"}));
    // Two later documents agree that images are supported, but a conflict once recorded is not
    // settled by later statements.
    record.absorb(readJSON(R"({"capabilities":{"image_input":true}})"), "GET models/{id}");
    record.absorb(readJSON(R"({"input_modalities":["text","image"]})"), "GET caps");
    EXPECT_EQ(record.declarations.at("images"), (ProviderCapabilities::Declaration{State::unknown, "Conflicting provider declarations"}));
    // A repeated statement keeps its state and takes the latest label.
    EXPECT_EQ(record.declarations.at("text"), (ProviderCapabilities::Declaration{State::supported, "GET caps"}));
    // The status tells that metadata was declared, even though one of the features has ended as
    // unknown.
    EXPECT_EQ(record.status, "Provider-declared metadata; inference and Client feature support are separate.");
}

TEST(ProviderCapabilitiesTests, LimitsOnlyShrinkAndNameTheLastSource) {
    ProviderCapabilities record = freshRecord();
    record.absorb(readJSON(R"({"context_length":128000})"), "GET models");
    // The smaller value replaces 128000, and the source label moves with it.
    record.absorb(readJSON(R"({"context_length":32768})"), "GET models/{id}");
    EXPECT_EQ(record.contextTokens, 32768);
    EXPECT_EQ(record.limitsSource, "GET models/{id}");
    // 65536 is larger than the 32768 already held, so the context limit stays. The output limit is
    // new, and that alone moves the shared source label to "GET caps".
    record.absorb(readJSON(R"({"context_window":65536,"top_provider":{"max_completion_tokens":8192}})"), "GET caps");
    EXPECT_EQ(record.contextTokens, 32768);
    EXPECT_EQ(record.outputTokens, 8192);
    EXPECT_EQ(record.limitsSource, "GET caps");

    struct Case {
        std::string_view document;
        std::optional<std::int64_t> context;
        std::optional<std::int64_t> output;
    };
    // A limit must be a positive whole number of at most 10,000,000; 4096.0 counts as whole,
    // 4096.5 does not. The first key present decides even when its value is unusable: the string
    // "8192" keeps context_window from being used, and a null max_output_tokens does the same to
    // top_provider. A top_provider that is no object has no such key, so model_capacity is still
    // consulted.
    const Case cases[] = {
        {R"({"context_length":0})", std::nullopt, std::nullopt},
        {R"({"context_length":4096.5})", std::nullopt, std::nullopt},
        {R"({"context_length":10000001})", std::nullopt, std::nullopt},
        {R"({"context_length":10000000})", 10000000, std::nullopt},
        {R"({"context_length":-4})", std::nullopt, std::nullopt},
        {R"({"context_length":true})", std::nullopt, std::nullopt},
        {R"({"context_length":1e300})", std::nullopt, std::nullopt},
        {R"({"context_length":4096.0})", 4096, std::nullopt},
        {R"({"context_length":"8192","context_window":4096})", std::nullopt, std::nullopt},
        {R"({"model_capacity":{"declared_context_tokens":2048,"maximum_output_tokens_before_prompt":256}})", 2048, 256},
        {R"({"max_output_tokens":null,"top_provider":{"max_completion_tokens":300}})", std::nullopt, std::nullopt},
        {R"({"top_provider":[1],"model_capacity":{"maximum_output_tokens_before_prompt":300}})", std::nullopt, 300},
    };
    for (const Case& c : cases) {
        const ProviderCapabilities limits = absorbed({std::string(c.document)});
        EXPECT_EQ(limits.contextTokens, c.context) << c.document;
        EXPECT_EQ(limits.outputTokens, c.output) << c.document;
        // A limit that was refused must not count as declared, so the status depends on the values
        // that were kept.
        const bool declared = c.context || c.output;
        EXPECT_EQ(limits.status, declared ? ProviderCapabilities::declaredStatus : ProviderCapabilities::undeclaredStatus) << c.document;
    }
}

TEST(ProviderCapabilitiesTests, MetadataForAnotherModelLeavesTheRecordAlone) {
    ProviderCapabilities record = freshRecord();
    // A full copy, so that the comparison below would also catch a changed status, label or limit.
    const ProviderCapabilities before = record;
    record.absorb(readJSON(R"({"model":"other","capabilities":{"vision":true},"context_length":4096})"), "GET models");
    // A document that is no object is passed over without an error.
    record.absorb(readJSON(R"(["not an object"])"), "GET models");
    EXPECT_EQ(record, before);
}

TEST(ProviderCapabilitiesTests, OnlyRelativePlainPathsPass) {
    // No path and an empty path are both accepted, because the setting is optional.
    const std::optional<std::string> accepted[] = {std::nullopt, "", "capabilities", "v1-x/caps-2"};
    for (const auto& path : accepted) {
        EXPECT_NO_THROW(ProviderCapabilities::validatePath(path)) << path.value_or("(none)");
    }
    // The last entry is one byte over the longest accepted path; the 160 bytes at the end of this
    // test show the other side of that limit. Percent signs are refused outright, so a path cannot
    // carry an escaped character.
    const std::string refused[] = {"/caps", "caps/", "a//b", "a/./b", "a/../b", "..", "caps?x", "caps#x", "caps%20", "ca ps",
                                   "https://h/caps", std::string(161, 'a')};
    for (const std::string& path : refused) {
        try {
            ProviderCapabilities::validatePath(path);
            ADD_FAILURE() << path << " passed";
        } catch (const ProviderClientError& error) {
            // All refusals share one text, whatever the reason was.
            EXPECT_EQ(error.description(),
                      "The optional capability path must be relative to the API base, such as capabilities. URLs, queries and parent paths are "
                      "not allowed.");
        }
    }
    EXPECT_NO_THROW(ProviderCapabilities::validatePath(std::string(160, 'a')));
}

TEST(ProviderCapabilitiesTests, AModelIDBecomesOneEncodedPathComponent) {
    // The slash is escaped too, so an id with a slash stays a single component of the URL instead
    // of adding a level.
    EXPECT_EQ(ProviderCapabilities::modelPathComponent("a/b c"), "a%2Fb%20c");
    EXPECT_EQ(ProviderCapabilities::modelPathComponent("A-z_0.9~"), "A-z_0.9~");
    // The encoding works on UTF-8 bytes: é is the two bytes C3 and A9, and each becomes its own
    // escape.
    EXPECT_EQ(ProviderCapabilities::modelPathComponent("é"), "%C3%A9");
    EXPECT_EQ(ProviderCapabilities::modelPathComponent(std::string(512, 'm')), std::string(512, 'm'));
    // Refused ids give an empty optional instead of an exception. Empty or dot segments are
    // refused even though the slash would be escaped, and so are control characters and the
    // invisible U+200B.
    const std::string refused[] = {"", "a//b", "a/./b", "..", "a/", std::string(513, 'm'), "a\tb", "a\u200Bb"};
    for (const std::string& id : refused) {
        EXPECT_EQ(ProviderCapabilities::modelPathComponent(id), std::nullopt) << id;
    }
}

}  // namespace
}  // namespace korvel
