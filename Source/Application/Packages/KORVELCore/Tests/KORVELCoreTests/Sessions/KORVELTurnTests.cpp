/*
 * Checks how an assistant turn splits model output into reasoning, answer and unstructured
 * segments, and what it then shows, exports, keeps and serialises. The small builders below make a
 * streaming assistant turn with a chosen presentation snapshot, and each test changes its fields
 * directly before calling the method under test. Output reaches a turn either as tagged text that
 * is projected, or as runtime updates that arrive already split. Both paths fill the segments, the
 * visible text and the raw output, which the text getters and the retention step then read.
 * Metrics and JSON are tested apart from that flow.
 */
#include <gtest/gtest.h>

#include <limits>

#include "KORVELCore/Sessions/KORVELTurn.h"

using namespace korvel;
using Kind = KORVELReasoningSegmentKind;
using Adapter = KORVELReasoningRuntimeAdapter;
using Contract = KORVELReasoningOutputContract;
using Segments = std::vector<KORVELReasoningSegment>;

namespace {

// Tagged text carries its reasoning inline between the two markers, so this contract names the
// markers and leaves the adapter empty.
Contract tagged() { return Contract{1, KORVELReasoningOutputFormat::taggedText, "<think>", "</think>", std::nullopt}; }
// Structured channels need no markers, because the runtime delivers segments already labelled. The
// adapter is what tells such contracts apart, and several rules below depend on it.
Contract channels(Adapter adapter) {
    return Contract{1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, adapter};
}

// Export and diagnostics flags keep their defaults here; tests that need them set them on the turn
// afterwards.
KORVELReasoningPresentationSnapshot presentation(bool enabled, std::optional<Contract> contract = std::nullopt) {
    KORVELReasoningPresentationSnapshot p;
    p.enabled = enabled;
    p.contract = std::move(contract);
    return p;
}

// Both identifiers are random, so two turns built here never compare equal. Tests of equality have
// to copy a turn or decode it from JSON.
KORVELTurn assistant(std::optional<KORVELReasoningPresentationSnapshot> p = std::nullopt) {
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = UUID::random();
    turn.role = KORVELTurnRole::assistant;
    turn.state = KORVELTurnState::streaming;
    turn.modelID = "CM-A";
    turn.modelRevision = "r1";
    turn.createdAt = Date{10};
    turn.reasoningPresentation = std::move(p);
    return turn;
}

// With replaces left false the segments are added to those the turn already holds; with true they
// take the place of the whole list.
RuntimeReasoningOutputUpdate update(Segments segments, bool replaces = false) { return {replaces, std::move(segments)}; }

}  // namespace

// The last answer segment wins, then unstructured text, and reasoning is never offered as an
// answer. Position does not let unstructured text win: answer "a" followed by unstructured "u"
// still gives "a".
TEST(KORVELTurn, FinalAnswerTextPicksTheLastAnswerThenUnstructured) {
    struct Case {
        const char* name;
        // No list and an empty list mean different things. Without a list the turn falls back to
        // its text, "shown"; with an empty list it has been split and simply has no answer, so the
        // result is empty.
        std::optional<Segments> segments;
        std::string expected;
    };
    const Case cases[] = {
        {"reasoning answer reasoning answer",
         Segments{{Kind::reasoning, "r1"}, {Kind::answer, "a1"}, {Kind::reasoning, "r2"}, {Kind::answer, "a2"}},
         "a2"},
        {"reasoning and unstructured", Segments{{Kind::reasoning, "r"}, {Kind::unstructured, "u"}}, "u"},
        {"answer beats a later unstructured", Segments{{Kind::answer, "a"}, {Kind::unstructured, "u"}}, "a"},
        {"only reasoning", Segments{{Kind::reasoning, "r"}}, ""},
        {"empty list", Segments{}, ""},
        {"no list", std::nullopt, "shown"},
    };
    for (const auto& c : cases) {
        auto turn = assistant(presentation(true, tagged()));
        turn.text = "shown";
        turn.reasoningSegments = c.segments;
        EXPECT_EQ(turn.finalAnswerText(), c.expected) << c.name;
        // Active through the runtime adapter alone, too.
        turn.reasoningPresentation = presentation(false, channels(Adapter::qwenFlashThinking));
        EXPECT_EQ(turn.finalAnswerText(), c.expected) << c.name;
    }

    // The role is checked as well: a user turn returns what was typed even when it carries an
    // active presentation and an answer segment.
    auto user = assistant(presentation(true, tagged()));
    user.role = KORVELTurnRole::user;
    user.text = "typed";
    user.reasoningSegments = Segments{{Kind::answer, "a"}};
    EXPECT_EQ(user.finalAnswerText(), "typed");
    // Not every adapter activates the segments by itself. With nemotronThinking and enabled false
    // the answer "a" is ignored and the plain text is returned.
    auto inactive = assistant(presentation(false, channels(Adapter::nemotronThinking)));
    inactive.text = "plain";
    inactive.reasoningSegments = Segments{{Kind::answer, "a"}};
    EXPECT_EQ(inactive.finalAnswerText(), "plain");
}

// The getters join segments in different ways: reasoningText takes only reasoning,
// completeModelOutput takes every kind in order, and exportText depends on a flag in the
// presentation.
TEST(KORVELTurn, ReasoningTextNoticeAndCompleteOutput) {
    auto turn = assistant(presentation(true, tagged()));
    turn.text = "answer";
    // Reasoning on both sides of an answer is joined without a separator, so "a" and "b" give
    // "ab", while the complete output keeps the order and gives "axb".
    turn.reasoningSegments = Segments{{Kind::reasoning, "a"}, {Kind::answer, "x"}, {Kind::reasoning, "b"}};
    EXPECT_EQ(turn.reasoningText(), "ab");
    EXPECT_FALSE(turn.reasoningSeparationNotice());
    EXPECT_EQ(turn.completeModelOutput(), "axb");
    // Empty raw output counts as none, so the segments are joined instead. Once raw output holds
    // text it takes precedence, markers included.
    turn.rawModelOutput = "";
    EXPECT_EQ(turn.completeModelOutput(), "axb");
    turn.rawModelOutput = "<think>a</think>x";
    EXPECT_EQ(turn.completeModelOutput(), "<think>a</think>x");

    // Reasoning that joins to an empty string is reported as absent, not as an empty value. The
    // unstructured segment is what brings up the notice.
    turn.reasoningSegments = Segments{{Kind::reasoning, ""}, {Kind::unstructured, "u"}};
    EXPECT_FALSE(turn.reasoningText());
    EXPECT_EQ(turn.reasoningSeparationNotice(),
              "KORVEL could not reliably separate model reasoning from the answer. The complete model output is preserved.");

    // Not enabled: no reasoning text and no notice, even for a runtime-split model.
    turn.reasoningPresentation = presentation(false, channels(Adapter::qwenFlashThinking));
    // Reasoning text and the notice follow the enabled flag alone, unlike finalAnswerText, which
    // also accepts this adapter. Merging the two checks into one would change one of these
    // results.
    turn.reasoningSegments = Segments{{Kind::reasoning, "r"}, {Kind::unstructured, "u"}};
    EXPECT_FALSE(turn.reasoningText());
    EXPECT_FALSE(turn.reasoningSeparationNotice());

    auto bare = assistant();
    bare.text = "t";
    // With no raw output and nothing in the list to join, the complete output falls back to the
    // turn's text.
    bare.reasoningSegments = Segments{};
    EXPECT_EQ(bare.completeModelOutput(), "t");

    auto exporting = assistant(presentation(true, tagged()));
    exporting.reasoningSegments = Segments{{Kind::reasoning, "r"}, {Kind::answer, "a"}};
    EXPECT_EQ(exporting.exportText(), "a");
    // Exports leave reasoning out unless this flag is set. With it, reasoning "r" and answer "a"
    // are written in segment order as "ra".
    exporting.reasoningPresentation->includeReasoningInExports = true;
    EXPECT_EQ(exporting.exportText(), "ra");
}

// Each call passes one raw chunk and the updates parsed from it. The chunk is appended to the raw
// output whatever the updates do, while the visible text follows the answer segments.
TEST(KORVELTurn, RuntimeUpdatesMergeSegmentsOfOneKind) {
    auto turn = assistant(presentation(true, channels(Adapter::gptOSSHarmony)));
    // Two reasoning pieces from separate calls become one segment, since the new piece has the
    // same kind as the last one stored. The text stays empty because there is no answer yet.
    turn.applyRuntimeReasoningOutput("c1", {update({{Kind::reasoning, "think "}})});
    turn.applyRuntimeReasoningOutput("c2", {update({{Kind::reasoning, "more"}})});
    EXPECT_EQ(turn.reasoningSegments, (Segments{{Kind::reasoning, "think more"}}));
    EXPECT_EQ(turn.rawModelOutput, "c1c2");
    EXPECT_EQ(turn.text, "");

    // An empty piece is dropped and does not break the merge.
    turn.applyRuntimeReasoningOutput("c3", {update({{Kind::answer, "Hel"}, {Kind::reasoning, ""}}), update({{Kind::answer, "lo"}})});
    EXPECT_EQ(turn.reasoningSegments, (Segments{{Kind::reasoning, "think more"}, {Kind::answer, "Hello"}}));
    EXPECT_EQ(turn.text, "Hello");

    // A replacing update discards the earlier reasoning and answer, and the text is rebuilt from
    // "Fresh". The raw output is not reset and still grows to "c1c2c3c4".
    turn.applyRuntimeReasoningOutput("c4", {update({{Kind::answer, "Fresh"}}, true)});
    EXPECT_EQ(turn.reasoningSegments, (Segments{{Kind::answer, "Fresh"}}));
    EXPECT_EQ(turn.text, "Fresh");
    EXPECT_EQ(turn.rawModelOutput, "c1c2c3c4");

    // When the presentation is not active the chunk itself is appended to the text, "a" plus "b",
    // and the supplied segments are ignored. Neither raw output nor a segment list is created.
    auto plain = assistant(presentation(false, channels(Adapter::gptOSSHarmony)));
    plain.text = "a";
    plain.applyRuntimeReasoningOutput("b", {update({{Kind::reasoning, "ignored"}})});
    EXPECT_EQ(plain.text, "ab");
    EXPECT_FALSE(plain.rawModelOutput || plain.reasoningSegments);
}

TEST(KORVELTurn, ProjectionUsesTheEnabledTest) {
    auto turn = assistant(presentation(true, tagged()));
    // Projection takes the model output with its markers, splits it, stores it unchanged as raw
    // output and puts only the answer in the text.
    turn.projectReasoningOutput("<think>plan</think>Done");
    EXPECT_EQ(turn.reasoningSegments, (Segments{{Kind::reasoning, "plan"}, {Kind::answer, "Done"}}));
    EXPECT_EQ(turn.rawModelOutput, "<think>plan</think>Done");
    EXPECT_EQ(turn.text, "Done");

    // Projection looks at enabled alone, so this turn is not split even though finalAnswerText
    // would treat the adapter as active. The output becomes plain text with its markers, and the
    // old segments and raw output are cleared so that they cannot contradict it.
    auto qwen = assistant(presentation(false, channels(Adapter::qwenFlashThinking)));
    qwen.reasoningSegments = Segments{{Kind::answer, "old"}};
    qwen.rawModelOutput = "old";
    qwen.projectReasoningOutput("<think>plan</think>Done");
    EXPECT_EQ(qwen.text, "<think>plan</think>Done");
    EXPECT_FALSE(qwen.reasoningSegments || qwen.rawModelOutput);
}

// Raw output may be dropped only when the segments can stand in for it. Which turns qualify
// depends on the contract, the final state, the notice and the diagnostics flag, and the table
// varies these around each rule.
TEST(KORVELTurn, RawOutputRetentionAtTheEnd) {
    using State = KORVELTurnState;
    struct Case {
        const char* name;
        std::optional<KORVELReasoningPresentationSnapshot> presentation;
        State state;
        bool retainForDiagnostics;
        Segments segments;
        bool kept;
    };
    // These two lists differ in whether they cause the separation notice: the first is fully
    // split, the second is not.
    const Segments clean{{Kind::reasoning, "r"}, {Kind::answer, "a"}};
    const Segments unstructured{{Kind::unstructured, "u"}};
    const auto qwen = presentation(true, channels(Adapter::qwenFlashThinking));
    // For qwenFlashThinking the state decides: completed drops the raw output even with a notice,
    // while failed and cancelled keep it. For tagged text the notice decides and a failed state
    // does not matter. The diagnostics flag keeps it in both. A missing or disabled presentation
    // and the nemotronThinking adapter keep it too.
    const Case cases[] = {
        {"no presentation", std::nullopt, State::completed, false, clean, true},
        {"qwen failed", qwen, State::failed, false, clean, true},
        {"qwen cancelled", qwen, State::cancelled, false, clean, true},
        {"qwen completed", qwen, State::completed, false, clean, false},
        {"qwen completed, diagnostics", qwen, State::completed, true, clean, true},
        {"qwen completed despite a notice", qwen, State::completed, false, unstructured, false},
        {"nemotron", presentation(true, channels(Adapter::nemotronThinking)), State::completed, false, clean, true},
        {"not enabled", presentation(false, tagged()), State::completed, false, clean, true},
        {"tagged clean", presentation(true, tagged()), State::completed, false, clean, false},
        {"tagged with notice", presentation(true, tagged()), State::completed, false, unstructured, true},
        {"tagged failed", presentation(true, tagged()), State::failed, false, clean, false},
        {"tagged, diagnostics", presentation(true, tagged()), State::completed, true, clean, true},
    };
    for (const auto& c : cases) {
        auto turn = assistant(c.presentation);
        // The first case has no presentation to write the flag into, so the optional must be
        // checked before it is dereferenced.
        if (turn.reasoningPresentation) turn.reasoningPresentation->retainRawModelStreamForDiagnostics = c.retainForDiagnostics;
        turn.state = c.state;
        turn.reasoningSegments = c.segments;
        turn.rawModelOutput = "raw";
        turn.finalizeReasoningOutputRetention();
        EXPECT_EQ(turn.rawModelOutput.has_value(), c.kept) << c.name;
    }
}

TEST(KORVELTurn, MetricUpdates) {
    auto turn = assistant();
    // The negative chunk count is treated as 0, but the bytes still count: the accented letter is
    // one character and two UTF-8 bytes. With no start recorded before, the batch's first date
    // also becomes the generation start.
    turn.recordStreamedBatch("\u00e9", -3, Date{20}, Date{21});
    ASSERT_TRUE(turn.generationMetrics);
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 0);
    EXPECT_EQ(turn.generationMetrics->streamedUTF8Bytes, 2);
    EXPECT_EQ(turn.generationMetrics->generationStartedAt, Date{20});
    EXPECT_EQ(turn.generationMetrics->firstChunkAt, Date{20});
    EXPECT_EQ(turn.generationMetrics->note, KORVELGenerationMetrics::measurementNote);

    // The start time is written once; even an earlier date does not move it.
    turn.recordGenerationStarted(Date{5});
    EXPECT_EQ(turn.generationMetrics->generationStartedAt, Date{20});
    // A single chunk adds 1 to the count and its 3 bytes to the earlier 2, giving 5. It moves the
    // last chunk time but not the first.
    turn.recordStreamedChunk("abc", Date{30});
    EXPECT_EQ(turn.generationMetrics->firstChunkAt, Date{20});
    EXPECT_EQ(turn.generationMetrics->lastChunkAt, Date{30});
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 1);
    EXPECT_EQ(turn.generationMetrics->streamedUTF8Bytes, 5);
    turn.recordTerminal(Date{40});
    // The terminal time works the other way from the start time: the latest call wins.
    turn.recordTerminal(Date{41});
    EXPECT_EQ(turn.generationMetrics->terminalAt, Date{41});
    // The rate is generated tokens over generation time, 300 / 2.5 = 120 tokens per second. The
    // runtime's token numbers are kept apart from the streamed chunk count, which stays at 1.
    turn.recordRuntimeCompletion({7, 300, 0.5, 2.5, RuntimeGenerationStopReason::length});
    EXPECT_EQ(turn.generationMetrics->exactPromptTokens, 7);
    EXPECT_EQ(turn.generationMetrics->generationTokensPerSecond(), 120.0);
    EXPECT_EQ(turn.generationMetrics->runtimeStopReason, RuntimeGenerationStopReason::length);
    EXPECT_EQ(turn.generationMetrics->streamedChunkCount, 1);

    auto started = assistant();
    started.recordGenerationStarted(Date{1});
    started.recordGenerationStarted(Date{2});
    EXPECT_EQ(started.generationMetrics->generationStartedAt, Date{1});
    // Starting a generation says nothing about output, so the first chunk time remains unset until
    // something is streamed.
    EXPECT_FALSE(started.generationMetrics->firstChunkAt);

    auto saturated = assistant();
    saturated.recordStreamedBatch("x", std::numeric_limits<std::int64_t>::max(), Date{1}, Date{1});
    // Adding 5 to the largest value must stop at that value. A plain signed addition would
    // overflow, which is undefined behaviour in C++.
    saturated.recordStreamedBatch("x", 5, Date{1}, Date{1});
    EXPECT_EQ(saturated.generationMetrics->streamedChunkCount, std::numeric_limits<std::int64_t>::max());

    // Every recording method ignores a turn that is not from the assistant, so the metrics object
    // is not even created.
    auto user = assistant();
    user.role = KORVELTurnRole::user;
    user.recordGenerationStarted(Date{1});
    user.recordStreamedChunk("x", Date{1});
    user.recordStreamedBatch("x", 2, Date{1}, Date{2});
    user.recordTerminal(Date{3});
    user.recordRuntimeCompletion({});
    EXPECT_FALSE(user.generationMetrics);
}

TEST(KORVELTurn, JSONKeepsAbsentAndEmptyApartAndRefusesBadValues) {
    auto turn = assistant(presentation(true, tagged()));
    turn.text = "kept";
    // An empty list must survive as an empty array, while the raw output that was never set must
    // have no key at all. Were the two confused, the decoded turn would change meaning.
    turn.reasoningSegments = Segments{};
    turn.errorCode = RuntimeErrorCode::generationFailed;
    turn.origin = KORVELTurnOrigin::appModelDisclosure;
    turn.requestSnapshot = KORVELRequestSnapshot::directTextNoMemory(turn.requestID, Date{1}, "CM-A", "r1", "hi", 64, std::nullopt);
    turn.recordStreamedChunk("x", Date{12});
    const JSON json = toJSON(turn);
    EXPECT_EQ(json["reasoningSegments"], JSON::array());
    EXPECT_EQ(json["role"], "assistant");
    EXPECT_EQ(json["origin"], "appModelDisclosure");
    EXPECT_FALSE(json.contains("rawModelOutput"));
    const auto read = decodeJSON<KORVELTurn>(json);
    EXPECT_EQ(read, turn);
    ASSERT_TRUE(read.reasoningSegments);
    // The decoded empty list still suppresses the fallback: were it read as absent, this would
    // return "kept".
    EXPECT_EQ(read.finalAnswerText(), "");

    // Each of these keys is required, and an explicit null is refused just like a missing key.
    // Every round starts from a fresh copy, so only one key is wrong at a time.
    for (const char* key : {"id", "requestID", "role", "text", "state", "modelID", "modelRevision", "createdAt"}) {
        JSON missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<KORVELTurn>(missing), DecodingError) << key;
        JSON null = json;
        null[key] = nullptr;
        EXPECT_THROW(decodeJSON<KORVELTurn>(null), DecodingError) << key;
    }
    // Unknown names are errors and not mapped to a default, also for the optional origin and
    // errorCode. The first pair is spelled out because the list takes its element type from it.
    for (const auto& [key, value] : {std::pair{"state", "done"}, {"role", "system"}, {"origin", "app"}, {"errorCode", "x"}}) {
        JSON bad = json;
        bad[key] = value;
        EXPECT_THROW(decodeJSON<KORVELTurn>(bad), DecodingError) << key;
    }

    auto changed = turn;
    changed.text = "other";
    EXPECT_NE(changed, turn);
}
