/*
 * Exercises the capacity estimator by building small sessions, prompts and attachments and
 * checking the characters, text tokens, media tokens, warning and output reserve that come back.
 * The factories make turns, summaries and attachments with random IDs, and Draft gathers them into
 * one request, so a case sets only the inputs it is about. Expected totals are hand-added sums of
 * fixed wrapper text and content, and text tokens are those characters divided by four, rounded
 * up. Refusals come in two forms: an empty optional for unusable windows or counts, and an
 * exception for an invalid policy. The last test changes the process-wide locale and must put it
 * back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include "KORVELCore/Context/KORVELContextBuildError.h"
#include "KORVELCore/Context/KORVELInputCapacityEstimator.h"

using namespace korvel;
namespace Estimator = KORVELInputCapacityEstimator;
using Strategy = KORVELContextStrategy;
using Format = KORVELAttachmentFormat;
using State = KORVELTurnState;

namespace {

// Each turn gets a fresh random ID, so a summary can name one turn as its source without matching
// another. State defaults to completed because unfinished turns are left out of the character
// count.
KORVELTurn turn(KORVELTurnRole role, std::string text, State state = State::completed) {
    KORVELTurn result;
    result.id = UUID::random();
    result.requestID = UUID::random();
    result.role = role;
    result.text = std::move(text);
    result.state = state;
    return result;
}
KORVELTurn user(std::string text, State state = State::completed) {
    return turn(KORVELTurnRole::user, std::move(text), state);
}
KORVELTurn assistant(std::string text, State state = State::completed) {
    return turn(KORVELTurnRole::assistant, std::move(text), state);
}

// Holds only the stored character count, not any text, so a test can claim a size near the integer
// limit without allocating it. The 64-character hash matters to the totals: "SHA-256: " plus 64
// plus a newline makes the 74 characters used in the attachment sums.
KORVELAcceptedAttachment textAttachment(std::string name, std::int64_t characters) {
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = std::move(name);
    attachment.format = Format::plainText;
    attachment.contentSHA256 = std::string(64, 'a');
    attachment.extractedCharacterCount = characters;
    return attachment;
}

// Separates two kinds of absence. With metadata but no duration, audio still costs one token; with
// no metadata object at all, even an image costs none.
KORVELAcceptedAttachment media(Format format, std::optional<std::int64_t> durationMilliseconds = std::nullopt,
                               bool withMetadata = true) {
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "clip";
    attachment.format = format;
    if (withMetadata) {
        attachment.mediaMetadata.emplace();
        attachment.mediaMetadata->durationMilliseconds = durationMilliseconds;
    }
    return attachment;
}

// One request with workable defaults. Designated initialisers must follow the declaration order of
// these fields, so moving a field can stop the cases below from compiling. Each call to estimate()
// reads the current field values, which lets a test alter a draft and estimate again. The window
// is optional so that a missing one can be expressed.
struct Draft {
    KORVELSession session{};
    std::string prompt{};
    Strategy strategy = Strategy::summaryPlusRecent;
    std::int64_t maxOutputTokens = 0;
    std::vector<KORVELAcceptedAttachment> attachments{};
    std::optional<std::int64_t> window = 8192;
    KORVELContextBuildPolicy policy = KORVELContextBuildPolicy::provisionalV1();

    std::optional<KORVELInputCapacityEstimate> estimate() const {
        return Estimator::estimate({.session = session,
                                    .directPrompt = prompt,
                                    .strategy = strategy,
                                    .maxOutputTokens = maxOutputTokens,
                                    .attachments = attachments,
                                    .modelID = "foo-model",
                                    .modelDisplayName = "Foo",
                                    .contextWindowTokens = window,
                                    .policy = policy});
    }
};

// The source IDs decide which turns the summary replaces; they have to be IDs of turns in the same
// session to have an effect.
KORVELSessionSummary summary(std::string text, std::vector<UUID> sourceTurnIDs) {
    KORVELSessionSummary result;
    result.id = UUID::random();
    result.text = std::move(text);
    result.sourceTurnIDs = std::move(sourceTurnIDs);
    return result;
}

// A prompt whose transmitted size under noMemory gives exactly `tokens` text tokens.
std::string promptOfTokens(std::int64_t tokens) { return std::string(static_cast<std::size_t>(tokens * 4), 'x'); }

}  // namespace

TEST(KORVELInputCapacityEstimator, TransmittedCharactersFollowTheStrategy) {
    // "User: hello" = 11, "KORVEL: hi" = 10, one separator: 22 rendered characters.
    KORVELSession conversation;
    // Only the first two turns are completed. The streaming, failed and cancelled ones must add
    // nothing, which keeps the rendered conversation at 22 characters.
    conversation.turns = {user("hello"), assistant("hi"), user("streaming", State::streaming),
                          assistant("failed", State::failed), user("cancelled", State::cancelled)};

    // Copied after the turns are filled in, so the copy keeps their IDs and the summary can refer
    // to the first turn.
    KORVELSession summarised = conversation;
    summarised.contextSummary = summary("sum", {conversation.turns[0].id});
    // A summary of whitespace alone, naming no source turns, must give the same total as no
    // summary: 38 + 22 + 3 = 63 characters, or 16 tokens.
    KORVELSession blankSummary = conversation;
    blankSummary.contextSummary = summary(" \n\t", {});

    struct Case {
        const char* name;
        KORVELSession session;
        Strategy strategy;
        std::string prompt;
        std::int64_t characters;
        std::int64_t tokens;
    };
    // Characters are grapheme clusters, not bytes: the thumb with its skin tone is one and "\r\n"
    // is another, giving 2 characters and 1 token where the 10 UTF-8 bytes would give 3. The fixed
    // 38 characters are present for fullContext even without turns, while summaryPlusRecent with
    // neither summary nor turns sends the bare prompt. The summarised case adds up to 73, and 73 /
    // 4 rounds up to 19.
    const std::vector<Case> cases{
        {"empty noMemory", {}, Strategy::noMemory, "", 0, 0},
        {"five characters", {}, Strategy::noMemory, "abcde", 5, 2},
        {"grapheme clusters", {}, Strategy::noMemory, "👍🏽\r\n", 2, 1},
        {"fullContext without turns keeps headers", {}, Strategy::fullContext, "abc", 38 + 3, 11},
        {"fullContext counts only completed turns", conversation, Strategy::fullContext, "abc", 38 + 22 + 3, 16},
        {"recentTurns", conversation, Strategy::recentTurns, "abc", 38 + 22 + 3, 16},
        {"summaryPlusRecent without summary or turns", {}, Strategy::summaryPlusRecent, "abc", 3, 1},
        {"summaryPlusRecent without summary", conversation, Strategy::summaryPlusRecent, "abc", 38 + 22 + 3, 16},
        {"blank summary acts as none", blankSummary, Strategy::summaryPlusRecent, "abc", 38 + 22 + 3, 16},
        // The summarised turn drops out: "KORVEL: hi" alone, under all four headers.
        {"summary excludes its source turns", summarised, Strategy::summaryPlusRecent, "abc", 3 + 18 + 19 + 10 + 20 + 3,
         19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Draft draft{.session = c.session, .prompt = c.prompt, .strategy = c.strategy};
        const auto estimate = draft.estimate();
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->estimatedTransmittedCharacters, c.characters);
        EXPECT_EQ(estimate->estimatedInputTokens, c.tokens);
        EXPECT_EQ(estimate->estimatedMediaTokens, 0);
    }
}

// Turns are taken from newest to oldest, and the first that does not fit ends the selection
// instead of being skipped. Otherwise the short older turn would be picked up in the first case
// and the total would be 45, not 38.
TEST(KORVELInputCapacityEstimator, TurnSelectionStopsAtTheFirstTurnThatDoesNotFit) {
    // The policy holds the character budget first and the turn limit second. The fixed part counts
    // against the budget: a 60-character assistant turn would fit in 100 by itself, but not on top
    // of 38.
    Draft draft{.strategy = Strategy::fullContext, .policy = {100, 6}};
    // Fixed part 38; "User: a" + 1 = 8 fits; a newest turn of 60 characters (66 + 1) does not.
    draft.session.turns = {user("a"), assistant(std::string(60, 'z'))};
    EXPECT_EQ(draft.estimate()->estimatedTransmittedCharacters, 38);

    // Newest fits, and the older one after it: 38 + (7 + 1) + (18 + 1) - 1 = 64.
    draft.session.turns = {user("a"), assistant(std::string(10, 'z'))};
    // The last separator is taken off again because it stands only between turns, hence the minus
    // one.
    EXPECT_EQ(draft.estimate()->estimatedTransmittedCharacters, 64);

    // recentTurns keeps only the newest `recentTurnLimit`.
    draft.strategy = Strategy::recentTurns;
    // The budget has room for both turns, so the limit of one is what drops the older: 38 + 18 =
    // 56.
    draft.policy = {100, 1};
    EXPECT_EQ(draft.estimate()->estimatedTransmittedCharacters, 38 + 18);
}

// Text attachments add to the characters, whereas media leaves the characters at the prompt's 3
// and adds to a separate token count.
TEST(KORVELInputCapacityEstimator, AttachmentsAddTextBlockAndMediaTokens) {
    // "--- Attachment: a.txt ---\n" 26, "Format: plainText\n" 18, "SHA-256: <64>\n" 74, 10 stored, 23 end.
    const std::int64_t one = 26 + 18 + 74 + 10 + 23;
    struct Case {
        const char* name;
        std::vector<KORVELAcceptedAttachment> attachments;
        std::int64_t characters;
        std::int64_t mediaTokens;
    };
    // One text block is 151 characters, so the first case is 170 characters and 43 tokens. A
    // second block adds 151 plus 2 between the blocks, giving 323 and 81. Audio has a floor as
    // well as a cap: zero or unknown duration still costs 1 token.
    const std::vector<Case> cases{
        {"one text attachment", {textAttachment("a.txt", 10)}, 3 + 2 + 14 + one, 0},
        {"two text attachments", {textAttachment("a.txt", 10), textAttachment("b.txt", 10)}, 3 + 2 + 14 + 2 * one + 2, 0},
        {"image", {media(Format::image)}, 3, 1120},
        {"45 s audio is capped", {media(Format::audio, 45'000)}, 3, 750},
        {"0 ms audio", {media(Format::audio, 0)}, 3, 1},
        {"audio without duration", {media(Format::audio)}, 3, 1},
        {"81 ms audio rounds up", {media(Format::audio, 81)}, 3, 3},
        {"video", {media(Format::video)}, 3, 2432},
        {"media without metadata", {media(Format::image, std::nullopt, false)}, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Draft draft{.prompt = "abc", .strategy = Strategy::noMemory, .attachments = c.attachments};
        const auto estimate = draft.estimate();
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->estimatedTransmittedCharacters, c.characters);
        EXPECT_EQ(estimate->estimatedMediaTokens, c.mediaTokens);
        // Adding 3 before the integer division rounds up. Text is rounded before media is added:
        // the image case is (3 + 3) / 4 + 1120 = 1121.
        EXPECT_EQ(estimate->estimatedInputTokens, (c.characters + 3) / 4 + c.mediaTokens);
    }
}

TEST(KORVELInputCapacityEstimator, WarnsAtNinetyPercentAndReservesOutput) {
    struct Case {
        std::int64_t inputTokens;
        std::int64_t maxOutputTokens;
        bool warns;
        std::int64_t reserve;
    };
    // Ninety percent of 8192 is 7372.8, so 7373 warns and 7372 does not. With a maximum of zero
    // the reserve is whatever the input leaves, 8192 - 7373 = 819, and never below zero, as 9000
    // shows. A positive maximum is reserved as given but limited to the whole window, without
    // subtracting the input; a negative one reserves nothing.
    const std::vector<Case> cases{
        {7373, 0, true, 819},  {7372, 0, false, 820}, {8000, 0, true, 192},
        {9000, 0, true, 0},    {100, 512, false, 512}, {100, 100'000, false, 8192},
        {100, -5, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputTokens);
        Draft draft{.prompt = promptOfTokens(c.inputTokens), .strategy = Strategy::noMemory,
                    .maxOutputTokens = c.maxOutputTokens};
        const auto estimate = draft.estimate();
        ASSERT_TRUE(estimate);
        EXPECT_EQ(estimate->estimatedInputTokens, c.inputTokens);
        EXPECT_EQ(estimate->contextWindowTokens, 8192);
        EXPECT_EQ(estimate->isNearOrOverCapacity, c.warns);
        EXPECT_EQ(estimate->outputReserveTokens, c.reserve);
        if (c.warns) {
            EXPECT_EQ(estimate->warning,
                      "May exceed input capacity of current model. Foo has a context window of 8,192 tokens.");
        } else {
            EXPECT_FALSE(estimate->warning);
        }
    }
}

// Bad request values yield an empty optional, while a bad policy throws, so callers have to handle
// both.
TEST(KORVELInputCapacityEstimator, GivesNoEstimateOrThrowsWhenItCannotEstimate) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        Draft draft;
    };
    // The wrapper text also counts towards overflow. A stored count of maximum - 50 fits in the
    // integer, but the 141 characters around it do not; two halves of the maximum sum to just
    // under the limit and overflow once their wrappers are added.
    std::vector<Case> cases{
        {"no window", {.window = std::nullopt}},
        {"zero window", {.window = 0}},
        {"negative window", {.window = -1}},
        {"negative stored count", {.attachments = {textAttachment("a.txt", -1)}}},
        {"stored count near the limit", {.attachments = {textAttachment("a.txt", maximum - 50)}}},
        {"stored counts that sum past the limit",
         {.attachments = {textAttachment("a.txt", maximum / 2), textAttachment("b.txt", maximum / 2)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.draft.estimate());
    }

    // A huge stored count that still fits is estimated, not refused.
    Draft large{.strategy = Strategy::noMemory, .attachments = {textAttachment("a.txt", maximum / 2)}};
    ASSERT_TRUE(large.estimate());
    EXPECT_TRUE(large.estimate()->isNearOrOverCapacity);

    // Each policy has one zero value and one valid one, showing that either alone is enough to be
    // rejected.
    for (const KORVELContextBuildPolicy policy : {KORVELContextBuildPolicy{0, 6}, KORVELContextBuildPolicy{12000, 0}}) {
        Draft draft{.policy = policy};
        try {
            (void)draft.estimate();
            ADD_FAILURE() << "expected invalidPolicy";
        } catch (const KORVELContextBuildError& error) {
            EXPECT_EQ(error.code, KORVELContextBuildError::Code::invalidPolicy);
        }
    }
}

TEST(KORVELInputCapacityEstimator, FormatsTokenCountsWithoutTheLocale) {
    // A locale whose grouping differs, when one is installed, must not change the text.
    try {
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
    }
    // Sets the C library's locale too, in case the C++ call above threw. If the locale is not
    // installed, setlocale returns null and changes nothing, so the test still runs under the
    // current one.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // Negative counts are shown as "0". The largest value checks that grouping carries on through
    // all seven groups.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {-5, "0"},        {0, "0"},           {7, "7"},
        {999, "999"},     {1000, "1,000"},    {8192, "8,192"},
        {1048576, "1,048,576"}, {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(Estimator::formattedTokenCount(count), text) << count;
    // Both locales are global to the process, so later tests would inherit them. The checks above
    // use EXPECT, which does not leave the function on failure, so a mismatch still reaches this
    // reset.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}
