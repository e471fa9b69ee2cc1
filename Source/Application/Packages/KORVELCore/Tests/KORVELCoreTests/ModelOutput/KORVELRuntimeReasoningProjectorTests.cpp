/*
 * Drives the streaming projector with chunks of raw model output and checks which update each
 * chunk sends. The hand-written cases fix the rules one at a time: markers are stripped, a tail
 * that may be a cut tag is held back, and text that can no longer be extended is replaced whole.
 * The last test then feeds random chunkings to the projector and to the reference side by side. A
 * projector carries state from chunk to chunk, so the order of the calls inside a test matters,
 * and finalize comes after the last append.
 */
#include <random>

#include <gtest/gtest.h>

#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"
#include "ModelOutput/ReferenceReasoningProjector.h"

using namespace korvel;
using Adapter = KORVELReasoningRuntimeAdapter;
using Kind = KORVELReasoningSegmentKind;
using Contract = KORVELReasoningOutputContract;
using Projector = KORVELRuntimeReasoningProjector;
using Update = std::optional<RuntimeReasoningOutputUpdate>;

namespace {

// The delimiters stay unset because a channel contract that carries one does not validate; the
// adapter alone picks the markers.
Contract channels(Adapter adapter) { return Contract{1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, adapter}; }

// Dereferences the optional from make without a check, so the contract passed in must be one that
// make accepts.
Projector projector(Adapter adapter, bool thinking) { return *Projector::make(channels(adapter), thinking); }

Update updateOf(bool replaces, std::vector<KORVELReasoningSegment> segments) { return RuntimeReasoningOutputUpdate{replaces, std::move(segments)}; }

}  // namespace

TEST(KORVELRuntimeReasoningProjector, MadeOnlyForChannelContracts) {
    EXPECT_TRUE(Projector::make(channels(Adapter::gptOSSHarmony), false).has_value());
    EXPECT_FALSE(Projector::make(Contract{1, KORVELReasoningOutputFormat::taggedText, "<t>", "</t>", std::nullopt}, true).has_value());
    EXPECT_FALSE(Projector::make(Contract{1, KORVELReasoningOutputFormat::unstructured, std::nullopt, std::nullopt, std::nullopt}, true).has_value());
    EXPECT_FALSE(Projector::make(Contract{0, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, Adapter::gptOSSHarmony}, true).has_value());
    // Pins the marker lengths in bytes. The tests below cut the markers at bytes 6, 7 and 12,
    // which has to fall inside them.
    EXPECT_EQ(Projector::harmonyOpening.size(), 30u);
    EXPECT_EQ(Projector::harmonyClosing.size(), 52u);
    EXPECT_EQ(Projector::gemmaOpening.size(), 18u);
    EXPECT_EQ(Projector::gemmaClosing.size(), 10u);
}

TEST(KORVELRuntimeReasoningProjector, HarmonyStreaming) {
    auto p = projector(Adapter::gptOSSHarmony, false);
    const std::string opening(Projector::harmonyOpening);
    // Six bytes of the 30-byte opening could still grow into the marker, so nothing may be shown
    // yet.
    EXPECT_EQ(p.append(opening.substr(0, 6)), std::nullopt);
    // The marker is now complete and drops out; the text after it is the first thing sent.
    EXPECT_EQ(p.append(opening.substr(6) + "Let"), updateOf(false, {{Kind::reasoning, "Let"}}));
    EXPECT_EQ(p.append(" me"), updateOf(false, {{Kind::reasoning, " me"}}));

    // The closing marker's first part shows as reasoning until the marker completes; then the
    // reasoning shrinks and everything is replaced.
    const std::string closing(Projector::harmonyClosing);
    EXPECT_EQ(p.append(closing.substr(0, 7)), updateOf(false, {{Kind::reasoning, closing.substr(0, 7)}}));
    // The receiver holds "Let me" plus seven marker bytes. The true reasoning is shorter than
    // that, and appending cannot shorten text, so both segments are sent again.
    EXPECT_EQ(p.append(closing.substr(7) + "Hi"), updateOf(true, {{Kind::reasoning, "Let me"}, {Kind::answer, "Hi"}}));
    EXPECT_EQ(p.append("!"), updateOf(false, {{Kind::answer, "!"}}));
    EXPECT_EQ(p.finalize(), std::nullopt);
}

TEST(KORVELRuntimeReasoningProjector, TemplateOpenedThinkingHoldsBackACutClosingTag) {
    for (const auto adapter : {Adapter::nemotronThinking, Adapter::qwenFlashThinking}) {
        auto p = projector(adapter, true);
        EXPECT_EQ(p.append("Let me"), updateOf(false, {{Kind::reasoning, "Let me"}}));
        // "</thi" is a prefix of "</think>". Unlike the harmony closing marker above, it is held
        // back, so no replacement is needed later.
        EXPECT_EQ(p.append("</thi"), std::nullopt);
        // The reasoning is still "Let me" once the tag completes, so the update carries the answer
        // alone.
        EXPECT_EQ(p.append("nk>Hi"), updateOf(false, {{Kind::answer, "Hi"}}));
        EXPECT_EQ(p.finalize(), std::nullopt);
    }
}

TEST(KORVELRuntimeReasoningProjector, FinalizeReleasesTheHeldBackTail) {
    auto p = projector(Adapter::qwenFlashThinking, true);
    EXPECT_EQ(p.append("a <"), updateOf(false, {{Kind::reasoning, "a "}}));
    EXPECT_EQ(p.append("/th"), std::nullopt);
    // No more text can complete the tag, so the held "</th" turns out to be plain reasoning and is
    // appended.
    EXPECT_EQ(p.finalize(), updateOf(false, {{Kind::reasoning, "</th"}}));
}

TEST(KORVELRuntimeReasoningProjector, SwitchOffTurnsTaggedOutputUnstructured) {
    auto sent = projector(Adapter::nemotronThinking, false);
    EXPECT_EQ(sent.append("Hello"), updateOf(false, {{Kind::answer, "Hello"}}));
    // The answer already sent changes its kind to unstructured, which an append cannot express.
    EXPECT_EQ(sent.append("</think>"), updateOf(true, {{Kind::unstructured, "Hello</think>"}}));

    auto fresh = projector(Adapter::nemotronThinking, false);
    EXPECT_EQ(fresh.append("<think>x"), updateOf(false, {{Kind::unstructured, "<think>x"}}));
}

TEST(KORVELRuntimeReasoningProjector, CombiningMarkReplacesInsteadOfAppending) {
    auto p = projector(Adapter::qwenFlashThinking, true);
    EXPECT_EQ(p.append("cafe"), updateOf(false, {{Kind::reasoning, "cafe"}}));
    // The accent joins the final "e" into one character, so the new text does not extend the old
    // one character by character, although its bytes do.
    EXPECT_EQ(p.append("\u0301"), updateOf(true, {{Kind::reasoning, "cafe\u0301"}}));
    EXPECT_EQ(p.append(" ok"), updateOf(false, {{Kind::reasoning, " ok"}}));
}

TEST(KORVELRuntimeReasoningProjector, EmptyReplacementAndEqualProjectionsYieldNothing) {
    auto p = projector(Adapter::gemmaThoughtChannel, false);
    EXPECT_EQ(p.append(""), std::nullopt);
    EXPECT_EQ(p.append(std::string(Projector::gemmaOpening)), std::nullopt);  // still possibly a marker
    // The projection changes from no segments to two empty ones. An update without text would tell
    // the receiver nothing, so none is sent.
    EXPECT_EQ(p.append(std::string(Projector::gemmaClosing)), std::nullopt);   // reasoning "" and answer ""
    EXPECT_EQ(p.append("A"), updateOf(false, {{Kind::answer, "A"}}));
    // The empty reasoning segment stays in the projection even though no update mentioned it.
    EXPECT_EQ(p.projectedSegments(), (std::vector<KORVELReasoningSegment>{{Kind::reasoning, ""}, {Kind::answer, "A"}}));
}

// The library projector keeps ranges and resumable searches; the reference re-projects the whole
// output with plain string operations on every chunk. Both must send the same updates for any
// chunking of any output.
TEST(KORVELRuntimeReasoningProjector, MatchesTheReferenceOnRandomChunkings) {
    const std::string harmonyO(Projector::harmonyOpening), harmonyC(Projector::harmonyClosing);
    const std::string gemmaO(Projector::gemmaOpening), gemmaC(Projector::gemmaClosing);
    // Each output runs through all four adapters, so harmony and gemma markers also pass through
    // the tag adapters as ordinary text.
    const std::vector<std::string> outputs = {
        harmonyO + "think about it" + harmonyC + "The answer.",
        "  " + harmonyO + "x" + harmonyO + "y",
        harmonyO + "a" + harmonyC + "b" + harmonyC,
        "Intro " + harmonyO + "x",
        harmonyO.substr(0, 12) + "not quite",
        gemmaO + "caf\u00e9 e\u0301\u0301 \U0001F468\u200D\U0001F469 r" + gemmaC + "\u00e9\u0301 answer",
        gemmaO + "<chan<channel" + gemmaC + "<chan",
        "reasoning < a <b </thin </think>answer <",
        "x </think> y </think>",
        "<think>x",
        "a\r\nb</think>c\r\nd",
        "cafe\u0301</thi\u0301nk></think>e\u0301",
        "plain answer with < and <thin",
    };
    // The fixed seed repeats the same chunkings on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (const auto adapter : {Adapter::gptOSSHarmony, Adapter::gemmaThoughtChannel, Adapter::nemotronThinking, Adapter::qwenFlashThinking}) {
        for (const bool thinking : {false, true}) {
            for (const auto& output : outputs) {
                // 13 outputs, 4 adapters, 2 switch settings and 30 rounds make 3120 streams.
                for (int round = 0; round < 30; ++round) {
                    auto fast = projector(adapter, thinking);
                    test::ReferenceReasoningProjector reference(channels(adapter), thinking);
                    std::size_t at = 0;
                    while (at < output.size()) {
                        // Takes 1 to 9 bytes, limited to what is left; the loop below may lengthen
                        // the chunk to finish a scalar.
                        std::size_t length = std::min<std::size_t>(output.size() - at, 1 + random() % 9);
                        // Decoded chunks are whole UTF-8: never cut inside a scalar.
                        while (at + length < output.size() && (static_cast<unsigned char>(output[at + length]) & 0xC0) == 0x80) ++length;
                        const std::string chunk = output.substr(at, length);
                        at += length;
                        // Stops at the first difference, since later updates depend on what was
                        // sent before.
                        ASSERT_EQ(fast.append(chunk), reference.append(chunk))
                            << "adapter " << static_cast<int>(adapter) << " thinking " << thinking << " output " << output << " at " << at;
                    }
                    // Compared as well, because a held-back tail comes out here and not in append.
                    ASSERT_EQ(fast.finalize(), reference.finalize()) << output;
                }
            }
        }
    }
}
