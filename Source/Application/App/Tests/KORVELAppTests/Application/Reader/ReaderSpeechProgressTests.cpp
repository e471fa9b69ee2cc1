/*
 * Tests how a publisher numbers speech cues, remembers the latest and hands cues to subscribers.
 * The fixture runs the steps of a test as one job on a test executor and drains it, so whatever
 * the subscribers collected can be checked once onMain returns. Subscriptions are handles held
 * inside that job, and their lifetime decides which cues are heard.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Reader/ReaderSpeechProgress.h"

using namespace korvel;

namespace {

// The publisher on a test main executor; `onMain` runs a step as one of its jobs.
class ReaderSpeechProgressTest : public ::testing::Test {
protected:
    // Must stay declared ahead of progress, which is built from it: members are initialised in
    // declaration order.
    TestExecutor executor;
    ReaderSpeechProgress progress{executor};
    UUID utterance = UUID::random();

    template <class F>
    void onMain(F step) {
        // The job refers to step by reference, which works because runUntilIdle runs the job
        // before onMain returns.
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }

    void publish(ReaderSpeechCue::Kind kind = ReaderSpeechCue::Kind::queued()) {
        progress.publish("SOURCE", utterance, std::move(kind), 0.5f);
    }

    // Keeps an empty delivery as an empty entry instead of skipping it, so the expected lists also
    // show when a subscriber was told that there is no cue yet.
    static std::vector<std::optional<std::uint64_t>> revisions(const std::vector<std::optional<ReaderSpeechCue>>& cues) {
        std::vector<std::optional<std::uint64_t>> out;
        for (const auto& cue : cues) out.push_back(cue ? std::optional(cue->revision) : std::nullopt);
        return out;
    }
};

}  // namespace

TEST_F(ReaderSpeechProgressTest, NumbersCuesFromOneAndKeepsTheLatest) {
    onMain([&] {
        EXPECT_FALSE(progress.latestCue());
        progress.publish("A1B2", utterance, ReaderSpeechCue::Kind::word("Hello"), 0.7f);
        // Inside a lambda ASSERT_TRUE leaves just the lambda. It guards the dereference that
        // follows.
        ASSERT_TRUE(progress.latestCue());
        const ReaderSpeechCue first = *progress.latestCue();
        EXPECT_EQ(first.revision, 1u);
        EXPECT_EQ(first.sourceID, "A1B2");
        EXPECT_EQ(first.utteranceID, utterance);
        EXPECT_EQ(first.kind, ReaderSpeechCue::Kind::word("Hello"));
        EXPECT_EQ(first.rate, 0.7f);
        // The caller does not pass an uptime, so the test can bound it but not predict it.
        EXPECT_GT(first.uptime, 0.0);
        publish(ReaderSpeechCue::Kind::started());
        publish(ReaderSpeechCue::Kind::finished());
        EXPECT_EQ(progress.latestCue()->revision, 3u);
        EXPECT_EQ(progress.latestCue()->kind, ReaderSpeechCue::Kind::finished());
    });
}

TEST_F(ReaderSpeechProgressTest, SubscribersGetTheCurrentValueThenEveryCueInOrder) {
    std::vector<std::optional<ReaderSpeechCue>> early, late;
    onMain([&] {
        auto before = progress.subscribe([&](const std::optional<ReaderSpeechCue>& cue) { early.push_back(cue); });
        publish();
        publish();
        auto after = progress.subscribe([&](const std::optional<ReaderSpeechCue>& cue) { late.push_back(cue); });
        // Checked before the next publish: cue 2 has to arrive during subscribe itself, not along
        // with cue 3.
        EXPECT_EQ(revisions(late), (std::vector<std::optional<std::uint64_t>>{2}));
        publish();
        publish();
    });
    // The early subscriber joined before any cue existed, so its list opens with an empty value,
    // followed by cues 1 to 4.
    EXPECT_EQ(revisions(early), (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1, 2, 3, 4}));
    EXPECT_EQ(revisions(late), (std::vector<std::optional<std::uint64_t>>{2, 3, 4}));
}

TEST_F(ReaderSpeechProgressTest, AReleasedSubscriptionHearsNothingMore) {
    std::vector<std::optional<ReaderSpeechCue>> heard;
    onMain([&] {
        auto subscription = progress.subscribe([&](const std::optional<ReaderSpeechCue>& cue) { heard.push_back(cue); });
        publish();
        subscription.reset();
        publish();
        {
            // This second subscription is handed the current cue, 2, at once and is released at
            // the closing brace, before cue 3. The 2 in the expected list therefore comes from
            // here; the first subscription was reset before cue 2 was published.
            auto scoped = progress.subscribe([&](const std::optional<ReaderSpeechCue>& cue) { heard.push_back(cue); });
        }
        publish();
    });
    EXPECT_EQ(revisions(heard), (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1, 2}));
}

TEST_F(ReaderSpeechProgressTest, UptimeNeverDecreases) {
    std::vector<double> uptimes;
    onMain([&] {
        auto subscription = progress.subscribe([&](const std::optional<ReaderSpeechCue>& cue) {
            // Skips the empty value delivered on subscribing, so that the count comes to exactly
            // 1000.
            if (cue) uptimes.push_back(cue->uptime);
        });
        for (int i = 0; i < 1000; ++i) publish();
    });
    ASSERT_EQ(uptimes.size(), 1000u);
    // Equal neighbours are allowed, since two cues may fall on the same clock reading.
    for (std::size_t i = 1; i < uptimes.size(); ++i) ASSERT_LE(uptimes[i - 1], uptimes[i]) << i;
}
