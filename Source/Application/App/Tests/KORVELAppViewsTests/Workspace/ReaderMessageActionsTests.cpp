/*
 * Puts a hand-set reader double behind the closures that readerMessageActions builds, then changes
 * its activity and label between calls and checks that the answers follow. The actions are built
 * once, while the double still has its default activity, so later answers must come from asking
 * the reader at call time and not from a stored state.
 */
#include <gtest/gtest.h>

#include "Reader/ReaderService.h"
#include "Support/RecordingUserDefaults.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Workspace/ReaderMessageActions.h"

using namespace korvel;

namespace {

// A reader on one source with a label, recording its toggles.
class LabelledReader final : public ReaderService {
public:
    explicit LabelledReader(Executor& main) : ReaderService(main, test::readerDoubleDependencies()) {}
    ReaderActivity current;
    std::optional<std::string> label;
    std::vector<std::string> toggled;

    ReaderActivity activity() const override { return current; }
    void observeMessageUpdate(const std::string&, const std::string&, bool) override {}
    void stop(ReaderPlaybackOutcome) override { current = ReaderActivity::idle(); }
    void recoverAfterApplicationActivation() override {}
    std::optional<std::string> progressLabel(const std::string& sourceID) const override {
        // The label is given out just for the source of the current activity; a question about
        // another source gets nullopt even while a label is set.
        return sourceID == current.sourceID ? label : std::nullopt;
    }
    void toggleMessage(const std::string& sourceID, const std::string& text, bool isStreaming) override {
        // Joining the three arguments into one string lets a single vector comparison check the
        // number of calls as well as their values: ("B", "text", true) becomes "B|text|streaming".
        toggled.push_back(sourceID + "|" + text + "|" + (isStreaming ? "streaming" : "finished"));
    }
};

}  // namespace

TEST(ReaderMessageActions, TheTranscriptAsksTheWindowsReader) {
    QtMainExecutor executor;
    LabelledReader reader(executor);
    const MessageReaderActions actions = readerMessageActions(reader);
    EXPECT_FALSE(actions.reading("A"));
    reader.current = ReaderActivity::waitingForMoreText("A");
    EXPECT_TRUE(actions.reading("A"));
    EXPECT_FALSE(actions.reading("B"));
    reader.current = ReaderActivity::speaking("B", 1, 3, false);
    reader.label = "Speaking 1 of 3";
    EXPECT_TRUE(actions.reading("B"));
    EXPECT_FALSE(actions.paused("B"));
    EXPECT_EQ(actions.label("B"), "Speaking 1 of 3");
    // Paused means the Reader's paused source, not a label that reads "Paused".
    reader.label = "Paused";
    EXPECT_FALSE(actions.paused("B"));
    actions.toggleMessage("B", "text", true);
    EXPECT_EQ(reader.toggled, std::vector<std::string>{"B|text|streaming"});
    // Addresses are compared, so the actions must point at the reader's own change object and not
    // at a copy.
    EXPECT_EQ(actions.changes, &reader.changes());
    // Pausing goes to the Reader, which has nothing of its own under way here and refuses.
    ASSERT_TRUE(actions.pauseOrResume);
    EXPECT_FALSE(actions.pauseOrResume("B"));
}
