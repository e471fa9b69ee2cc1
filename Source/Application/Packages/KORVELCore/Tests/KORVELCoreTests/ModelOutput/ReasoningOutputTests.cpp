/*
 * Checks the pieces that turn finished or streamed model output into reasoning and answer
 * segments. A contract says how the output is marked, a snapshot adds the user's settings, and the
 * parser uses both to split the raw text or to fall back to one whole segment with a notice.
 * Further tests cover the request derived from a snapshot, the JSON forms, how a receiver merges
 * updates, and the character-wise prefix test that append-only updates rest on. Most tests are
 * tables whose row name or raw text is printed on failure.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Foundation/GraphemeText.h"
#include "KORVELCore/ModelOutput/KORVELReasoningOutputParser.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELCore/Foundation/UnicodeText.h"

using namespace korvel;
using Format = KORVELReasoningOutputFormat;
using Adapter = KORVELReasoningRuntimeAdapter;
using Kind = KORVELReasoningSegmentKind;
using Contract = KORVELReasoningOutputContract;

namespace {

// Version 0 is the simplest way for a test to get a contract that fails validation while the rest
// of it is well formed.
Contract tagged(std::int64_t version = 1) { return Contract{version, Format::taggedText, "<think>", "</think>", std::nullopt}; }
Contract channels(Adapter adapter, std::int64_t version = 1) { return Contract{version, Format::structuredChannels, std::nullopt, std::nullopt, adapter}; }

// Leaving thinking out means the user made no choice, which differs from false: the adapter's
// default then applies.
KORVELReasoningPresentationSnapshot snapshot(bool enabled, std::optional<Contract> contract, std::optional<bool> thinking = std::nullopt) {
    KORVELReasoningPresentationSnapshot s;
    s.enabled = enabled;
    s.contract = std::move(contract);
    s.modelThinkingEnabled = thinking;
    return s;
}

const std::string notice(KORVELReasoningOutputParser::unsupportedNotice);

}  // namespace

TEST(KORVELReasoningOutputContract, Validation) {
    // Valid and separates are listed apart because a bare unstructured contract is valid yet
    // offers nothing to split on.
    struct Row { const char* name; Contract contract; bool valid; bool separates; };
    // Apart from the first row and the two other valid ones, each row breaks a rule: the version
    // must be positive, tagged text needs two different non-empty delimiters and no adapter, and
    // channels need an adapter and no delimiters. Delimiters are compared by canonical
    // equivalence, so the one-scalar and two-scalar spellings of é count as the same.
    const Row rows[] = {
        {"tagged", tagged(), true, true},
        {"version 0", tagged(0), false, false},
        {"negative version", Contract{-1, Format::unstructured, std::nullopt, std::nullopt, std::nullopt}, false, false},
        {"unstructured bare", Contract{1, Format::unstructured, std::nullopt, std::nullopt, std::nullopt}, true, false},
        {"unstructured with empty delimiter", Contract{1, Format::unstructured, "", std::nullopt, std::nullopt}, false, false},
        {"tagged same delimiters", Contract{1, Format::taggedText, "|", "|", std::nullopt}, false, false},
        {"tagged canonically equal delimiters", Contract{1, Format::taggedText, "\u00e9", "e\u0301", std::nullopt}, false, false},
        {"tagged empty closing", Contract{1, Format::taggedText, "<t>", "", std::nullopt}, false, false},
        {"tagged missing closing", Contract{1, Format::taggedText, "<t>", std::nullopt, std::nullopt}, false, false},
        {"tagged with adapter", Contract{1, Format::taggedText, "<t>", "</t>", Adapter::gptOSSHarmony}, false, false},
        {"channels", channels(Adapter::gemmaThoughtChannel), true, true},
        {"channels without adapter", Contract{1, Format::structuredChannels, std::nullopt, std::nullopt, std::nullopt}, false, false},
        {"channels with delimiter", Contract{1, Format::structuredChannels, "<t>", std::nullopt, Adapter::gptOSSHarmony}, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.contract.validate(), row.valid) << row.name;
        EXPECT_EQ(row.contract.supportsSeparation(), row.separates) << row.name;
    }
}

TEST(KORVELReasoningOutputContract, JSONForm) {
    // Unset members are left out of the JSON rather than written as null, and the keys come out in
    // alphabetical order.
    EXPECT_EQ(toJSON(channels(Adapter::qwenFlashThinking, 3)).dump(), R"({"format":"structuredChannels","runtimeAdapter":"qwenFlashThinking","version":3})");
    EXPECT_EQ(toJSON(Contract{1, Format::unstructured, std::nullopt, std::nullopt, std::nullopt}).dump(), R"({"format":"unstructured","version":1})");
    EXPECT_EQ(decodeJSON<Contract>(toJSON(tagged())), tagged());

    // Decoding checks shape, not meaning: a tagged contract without delimiters decodes, and
    // validate is what rejects it. Callers need both steps.
    const auto partial = decodeJSONText<Contract>(R"({"version":1,"format":"taggedText"})");
    EXPECT_FALSE(partial.validate());
    // Unknown format or adapter names and a missing version fail in decoding itself, before
    // validate could run.
    EXPECT_THROW(decodeJSONText<Contract>(R"({"version":1,"format":"channels"})"), DecodingError);
    EXPECT_THROW(decodeJSONText<Contract>(R"({"version":1,"format":"taggedText","runtimeAdapter":"harmony"})"), DecodingError);
    EXPECT_THROW(decodeJSONText<Contract>(R"({"format":"taggedText"})"), DecodingError);
    // An absent delimiter differs from the empty one.
    EXPECT_NE((Contract{1, Format::taggedText, "", "x", std::nullopt}), (Contract{1, Format::taggedText, std::nullopt, "x", std::nullopt}));
    // Both spellings of é must give one hash, so hashing the raw bytes would break this.
    EXPECT_EQ(std::hash<Contract>{}(Contract{1, Format::taggedText, "\u00e9", "x", std::nullopt}),
              std::hash<Contract>{}(Contract{1, Format::taggedText, "e\u0301", "x", std::nullopt}));
}

TEST(KORVELReasoningOutputParser, TaggedSplit) {
    struct Row { const char* raw; std::vector<KORVELReasoningSegment> segments; bool reliable; };
    // A split needs the opening tag first, after optional whitespace that may be Unicode such as
    // U+00A0 or U+2028. A missing closing tag is fine and leaves reasoning alone. Any text before
    // the opening, or a repeated tag, makes the whole raw text one unstructured segment. In the
    // second-to-last row the tags are "<think>", "<think>", "</think>", so nothing is split even
    // though a closing tag exists. Whitespace inside the segments is kept.
    const Row rows[] = {
        {"\n <think>abc</think>xyz", {{Kind::reasoning, "abc"}, {Kind::answer, "xyz"}}, true},
        {"<think>abc", {{Kind::reasoning, "abc"}}, true},
        {"<think></think>", {{Kind::reasoning, ""}, {Kind::answer, ""}}, true},
        {"<think> a </think> b ", {{Kind::reasoning, " a "}, {Kind::answer, " b "}}, true},
        {"\u00a0\u2028<think>a</think>b", {{Kind::reasoning, "a"}, {Kind::answer, "b"}}, true},
        {"Intro <think>abc</think>xyz", {{Kind::unstructured, "Intro <think>abc</think>xyz"}}, false},
        {"<think>abc<think>d", {{Kind::unstructured, "<think>abc<think>d"}}, false},
        {"<think>a</think>b</think>", {{Kind::unstructured, "<think>a</think>b</think>"}}, false},
        {"<think>a</think>b<think>", {{Kind::unstructured, "<think>a</think>b<think>"}}, false},
        {"<think>a<think></think>b", {{Kind::unstructured, "<think>a<think></think>b"}}, false},
        {"no tags at all", {{Kind::unstructured, "no tags at all"}}, false},
    };
    for (const auto& row : rows) {
        const auto projection = KORVELReasoningOutputParser::project(row.raw, snapshot(true, tagged()));
        EXPECT_EQ(projection.segments, row.segments) << row.raw;
        EXPECT_EQ(projection.isReliablySeparated, row.reliable) << row.raw;
        // The notice is present exactly when the split is unreliable, so a user sees why the raw
        // tags appear.
        EXPECT_EQ(projection.notice, row.reliable ? std::nullopt : std::optional(notice)) << row.raw;
    }
}

TEST(KORVELReasoningOutputParser, SnapshotAndContractDecideBeforeSplitting) {
    const std::string raw = "<think>abc</think>xyz";
    // The raw text holds a perfectly splittable pair of tags, so each result below is decided by
    // the snapshot or contract and not by the text.
    const KORVELReasoningProjection answer{{{Kind::answer, raw}}, true, std::nullopt};
    const KORVELReasoningProjection fallback{{{Kind::unstructured, raw}}, false, notice};
    // With separation off, no contract or an unstructured one, nobody expects a split: the text is
    // a plain answer without a notice.
    EXPECT_EQ(KORVELReasoningOutputParser::project(raw, snapshot(false, tagged())), answer);
    EXPECT_EQ(KORVELReasoningOutputParser::project(raw, snapshot(true, std::nullopt)), answer);
    EXPECT_EQ(KORVELReasoningOutputParser::project(raw, snapshot(true, Contract{1, Format::unstructured, std::nullopt, std::nullopt, std::nullopt})), answer);
    // Here a split was asked for but this parser cannot do it, because the contract is invalid or
    // uses channels. That yields the fallback with the notice.
    EXPECT_EQ(KORVELReasoningOutputParser::project(raw, snapshot(true, tagged(0))), fallback);
    EXPECT_EQ(KORVELReasoningOutputParser::project(raw, snapshot(true, channels(Adapter::gptOSSHarmony))), fallback);
    // Counts user-visible characters rather than bytes, so any edit to the notice text that
    // changes its length shows up here.
    EXPECT_EQ(unicode::graphemeCount(notice), 107u);
}

TEST(KORVELReasoningPresentationSnapshot, RuntimeRequest) {
    using Request = RuntimeReasoningRequest;
    struct Row { const char* name; KORVELReasoningPresentationSnapshot snapshot; std::optional<Request> expected; };
    // The tag adapters send a request even when presentation is disabled, because the model's
    // thinking switch must still reach the runtime. Without a user choice qwen gets true and
    // nemotron false. Harmony follows the enabled flag and its switch value is dropped. An
    // invalid, unstructured or missing contract gives no request, whatever the switch says.
    const Row rows[] = {
        {"disabled tagged", snapshot(false, tagged(3)), std::nullopt},
        {"enabled tagged", snapshot(true, tagged(3)), Request{true, 3, std::nullopt}},
        {"qwen default switch", snapshot(false, channels(Adapter::qwenFlashThinking, 2)), Request{true, 2, true}},
        {"qwen switch off", snapshot(false, channels(Adapter::qwenFlashThinking, 2), false), Request{true, 2, false}},
        {"nemotron default switch", snapshot(false, channels(Adapter::nemotronThinking, 2)), Request{true, 2, false}},
        {"nemotron switch on", snapshot(true, channels(Adapter::nemotronThinking, 2), true), Request{true, 2, true}},
        {"harmony enabled", snapshot(true, channels(Adapter::gptOSSHarmony, 4), true), Request{true, 4, std::nullopt}},
        {"harmony disabled", snapshot(false, channels(Adapter::gptOSSHarmony, 4)), std::nullopt},
        {"invalid qwen contract", snapshot(true, channels(Adapter::qwenFlashThinking, 0), true), std::nullopt},
        {"unstructured", snapshot(true, Contract{1, Format::unstructured, std::nullopt, std::nullopt, std::nullopt}, true), std::nullopt},
        {"no contract", snapshot(true, std::nullopt, true), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(row.snapshot.runtimeRequest(), row.expected) << row.name;
}

TEST(KORVELReasoningPresentationSnapshot, JSONForms) {
    EXPECT_EQ(toJSON(RuntimeReasoningRequest{false, std::nullopt, std::nullopt}).dump(), R"({"enabled":false})");
    // An explicit null reads as unset, the same value the encoder expresses by leaving the key
    // out.
    EXPECT_EQ(decodeJSONText<RuntimeReasoningRequest>(R"({"enabled":true,"contractVersion":2,"modelThinkingEnabled":null})"),
              (RuntimeReasoningRequest{true, 2, std::nullopt}));

    const auto s = snapshot(true, channels(Adapter::nemotronThinking), false);
    const JSON encoded = toJSON(s);
    // The size check catches a field that is added to or dropped from the encoded form without
    // this test being updated.
    EXPECT_EQ(encoded.size(), 6u);
    EXPECT_EQ(encoded["contract"]["runtimeAdapter"], "nemotronThinking");
    EXPECT_EQ(decodeJSON<KORVELReasoningPresentationSnapshot>(encoded), s);
    // An object with just these three keys is refused instead of being filled up with defaults.
    EXPECT_THROW(decodeJSONText<KORVELReasoningPresentationSnapshot>(
                     R"({"enabled":true,"reasoningPanelExpanded":false,"includeReasoningInExports":false})"),
                 DecodingError);
}

TEST(KORVELReasoningSegment, UpdatesApplyAsReceiversRead) {
    std::vector<KORVELReasoningSegment> segments;
    applyReasoningUpdate(segments, {false, {{Kind::reasoning, "Let"}}});
    // The first segment has the kind of the last one held, so its text is joined on: "Let" and "
    // me" become "Let me". The answer has a new kind and starts its own segment.
    applyReasoningUpdate(segments, {false, {{Kind::reasoning, " me"}, {Kind::answer, "Hi"}}});
    EXPECT_EQ(segments, (std::vector<KORVELReasoningSegment>{{Kind::reasoning, "Let me"}, {Kind::answer, "Hi"}}));
    // A replacing update discards everything held so far, including kinds it does not mention.
    applyReasoningUpdate(segments, {true, {{Kind::unstructured, "all"}}});
    EXPECT_EQ(segments, (std::vector<KORVELReasoningSegment>{{Kind::unstructured, "all"}}));
    EXPECT_EQ(toJSON(RuntimeReasoningOutputUpdate{false, {{Kind::answer, "x"}}}).dump(),
              R"({"replacesExisting":false,"segments":[{"kind":"answer","text":"x"}]})");
    // The replace flag has no default; guessing it wrong would duplicate or lose text at the
    // receiver.
    EXPECT_THROW(decodeJSONText<RuntimeReasoningOutputUpdate>(R"({"segments":[]})"), DecodingError);
    EXPECT_THROW(decodeJSONText<KORVELReasoningSegment>(R"({"kind":"thought","text":"x"})"), DecodingError);
}

TEST(GraphemeText, CharacterPrefixes) {
    // An unset rest means the prefix does not end on a character boundary of the text or does not
    // match; an empty rest means the two are equal.
    struct Row { const char* text; const char* prefix; std::optional<std::string> rest; };
    const Row rows[] = {
        {"abcdef", "abc", "def"},
        {"abc", "abc", ""},
        {"abc\u0301", "abc", std::nullopt},            // a combining mark changes the last character
        {"\u00e9x", "e\u0301", "x"},                   // canonically equivalent character
        {"ab", "abc", std::nullopt},
        {"a\r\nb", "a\r", std::nullopt},               // CR LF is one character
        {"\U0001F468\u200D\U0001F469x", "\U0001F468", std::nullopt},
        {"xyz", "", "xyz"},
    };
    for (const auto& row : rows) {
        const auto rest = unicode::characterPrefixRemainder(row.text, row.prefix);
        EXPECT_EQ(rest ? std::optional<std::string>(std::string(*rest)) : std::nullopt, row.rest) << row.text << " / " << row.prefix;
    }
    // A boundary far into a long text with nothing but non-ASCII before it.
    std::string longText;
    for (int i = 0; i < 3000; ++i) longText += "\u00e9";
    // The text is 6000 bytes of two-byte letters plus a two-byte accent. Offset 5998 starts the
    // last é and is a boundary; offset 6000 lies between that é and its accent and is not.
    EXPECT_TRUE(unicode::isGraphemeBoundary(longText + "\u0301", longText.size() - 2));
    EXPECT_FALSE(unicode::isGraphemeBoundary(longText + "\u0301", longText.size()));
}
