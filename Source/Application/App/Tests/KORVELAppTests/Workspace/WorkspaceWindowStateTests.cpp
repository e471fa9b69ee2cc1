/*
 * Checks the state that one workspace window keeps for its Sessions. Each test builds a
 * WorkspaceWindowState on a test executor, edits it through its setters and reads back both the
 * getter and the map behind it, because a getter gives the same default for a missing entry as for
 * an emptied one. A NotificationLog records what observers hear, so the tests pin how often an
 * edit is announced as well as what it stores. Plain fields drop a set to an equal value, while
 * the per-Session operations announce themselves even when nothing changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "KORVELPlatform/Async/TestExecutor.h"

namespace korvel {
namespace {

// Every notification a state sends while the log lives, as "property will" / "property did".
struct NotificationLog {
    // Kept in the order of delivery, so comparing the whole vector also checks that "will"
    // precedes "did" and which property changes first.
    std::vector<std::string> entries;
    // Declared after entries and therefore destroyed before it, since the callback writes into
    // entries.
    ObservationRegistrar::Subscription subscription;

    // The callback captures this, so a log has to stay where it was built; copying or moving it
    // would leave the callback writing to the old object.
    explicit NotificationLog(WorkspaceWindowState& state) {
        subscription = state.registrar().observe("", [this](std::string_view property, ObservationPhase phase) {
            // The name arrives as a view and is copied into a string, so the entry does not depend
            // on the caller's buffer after the callback returns.
            entries.push_back(std::string(property) + (phase == ObservationPhase::willChange ? " will" : " did"));
        });
    }
    // Matches whole entries including the phase: "draftsBySession did" does not count
    // "draftsBySession will".
    std::size_t count(const std::string& entry) const { return std::count(entries.begin(), entries.end(), entry); }
};

// Two attachments may share an id and differ in name, which lets a test see which of the two was
// kept.
KORVELAcceptedAttachment attachment(const UUID& id, const std::string& name) {
    KORVELAcceptedAttachment value;
    value.id = id;
    value.displayName = name;
    value.extractedText = name;
    return value;
}

// Reduces a list to its display names in order, so one comparison covers the order, the length and
// the survivor among repeated ids.
std::vector<std::string> names(const std::vector<KORVELAcceptedAttachment>& attachments) {
    std::vector<std::string> result;
    for (const auto& item : attachments) result.push_back(item.displayName);
    return result;
}

class WorkspaceWindowStateTests : public ::testing::Test {
protected:
    TestExecutor executor;
    // Random ids, made anew for each test because the fixture is built per test. Session is the
    // one edited; other shows that an edit does not spill over.
    const UUID session = UUID::random();
    const UUID other = UUID::random();

    // Posts the work and drains the executor before returning. The posted lambda holds work by
    // reference, so it must have run by then. An ASSERT that fails inside the work leaves just
    // that lambda, not the test function.
    template <class F>
    void onMain(F work) {
        executor.post([&] { work(); });
        executor.runUntilIdle();
    }
};

TEST_F(WorkspaceWindowStateTests, SelectionCallbackHearsOnlyRealChangesAfterTheStore) {
    onMain([&] {
        std::vector<std::optional<UUID>> calls;
        std::optional<UUID> storedWhenCalled;
        // Declared before it is filled so that the callback can capture it by reference. A
        // callback during construction would find the pointer still null.
        std::unique_ptr<WorkspaceWindowState> state;
        state = std::make_unique<WorkspaceWindowState>(executor, UUID::random(), session, false, [&](const std::optional<UUID>& id) {
            calls.push_back(id);
            storedWhenCalled = state->selectedSessionID();
        });
        EXPECT_TRUE(calls.empty()) << "construction calls nothing";
        EXPECT_EQ(state->selectedSessionID(), session);

        NotificationLog log(*state);
        // Setting the value already held reaches neither the observers nor the callback.
        state->selectedSessionID.set(session);
        EXPECT_TRUE(log.entries.empty());
        EXPECT_TRUE(calls.empty());

        state->selectedSessionID.set(std::nullopt);
        ASSERT_EQ(calls, (std::vector<std::optional<UUID>>{std::nullopt}));
        EXPECT_EQ(storedWhenCalled, std::nullopt);
        EXPECT_EQ(log.entries, (std::vector<std::string>{"selectedSessionID will", "selectedSessionID did"}));

        // The repeated nullopt is swallowed and the change to other is not, so calls holds two
        // values after three sets.
        state->selectedSessionID.set(std::nullopt);
        state->selectedSessionID.set(other);
        EXPECT_EQ(calls, (std::vector<std::optional<UUID>>{std::nullopt, other}));
        // This value proves the order: a callback that ran before the store would have read the
        // earlier nullopt here.
        EXPECT_EQ(storedWhenCalled, other);
    });
}

TEST_F(WorkspaceWindowStateTests, ConstructionSetsTheGivenFieldsAndTheRestToTheirDefaults) {
    onMain([&] {
        const UUID window = UUID::random();
        WorkspaceWindowState state(executor, window, std::nullopt, true);
        EXPECT_EQ(state.windowID(), window);
        EXPECT_EQ(state.selectedSessionID(), std::nullopt);
        EXPECT_TRUE(state.isInspectorVisible());
        EXPECT_EQ(state.sessionSearchText(), "");
        EXPECT_FALSE(state.isStartupRestorationPending());
        EXPECT_EQ(state.attachmentNotice(), std::nullopt);
        EXPECT_FALSE(state.showsAttachmentImporter());
        EXPECT_EQ(state.composerFocusRequest(), std::nullopt);
        state.selectedSessionID.set(session);  // no callback given: nothing to call
        EXPECT_EQ(state.selectedSessionID(), session);
    });
}

TEST_F(WorkspaceWindowStateTests, AbsentEntriesReadTheirDefaultsAndEveryEditIsHeardOnce) {
    onMain([&] {
        WorkspaceWindowState state(executor, UUID::random(), session, false);
        // No entry exists for the Session yet, so each getter falls back to its default instead of
        // failing.
        EXPECT_EQ(state.draft(session), "");
        EXPECT_EQ(state.contextStrategy(session), KORVELContextStrategy::summaryPlusRecent);
        EXPECT_EQ(state.pdfProcessingMode(session), KORVELPDFProcessingMode::automatic);
        EXPECT_TRUE(state.pendingAttachments(session).empty());
        EXPECT_TRUE(state.excludedAutomaticAttachmentIDs(session).empty());
        EXPECT_EQ(state.inspectorTurnID(session), std::nullopt);
        EXPECT_EQ(state.maxOutputTokens(session), std::nullopt);

        NotificationLog log(state);
        state.setDraft("Hello", session);
        state.setDraft("", session);
        // Reads the map itself, because draft() gives "" both for an empty entry and for none.
        EXPECT_EQ(state.draftsBySession().at(session), "") << "a deleted draft stays as an entry";
        EXPECT_EQ(state.draft(session), "");
        EXPECT_EQ(log.count("draftsBySession did"), 2u);

        // The second call stores the same strategy again and still sends a notification, unlike an
        // equal set on selectedSessionID. That is why two are counted below.
        state.setContextStrategy(KORVELContextStrategy::fullContext, session);
        state.setContextStrategy(KORVELContextStrategy::fullContext, session);
        state.setPDFProcessingMode(KORVELPDFProcessingMode::visual, session);
        EXPECT_EQ(state.contextStrategy(session), KORVELContextStrategy::fullContext);
        EXPECT_EQ(state.pdfProcessingMode(session), KORVELPDFProcessingMode::visual);
        // The strategy belongs to one Session; the other still reads the default.
        EXPECT_EQ(state.contextStrategy(other), KORVELContextStrategy::summaryPlusRecent);
        EXPECT_EQ(log.count("contextStrategiesBySession did"), 2u) << "an operation is heard even when nothing changed";
        EXPECT_EQ(log.count("pdfProcessingModesBySession did"), 1u);

        const UUID turn = UUID::random();
        state.selectInspectorTurn(turn, session);
        EXPECT_EQ(state.inspectorTurnID(session), turn);
        state.selectInspectorTurn(std::nullopt, session);
        EXPECT_EQ(state.inspectorTurnID(session), std::nullopt);
        // Unlike an emptied draft, a turn set to none leaves no key behind. The getter alone could
        // not show this, since it answers nullopt in both cases.
        EXPECT_FALSE(state.inspectorTurnIDsBySession().contains(session)) << "none removes the entry";
        EXPECT_EQ(log.count("inspectorTurnIDsBySession will"), 2u);
        EXPECT_EQ(log.count("inspectorTurnIDsBySession did"), 2u);
    });
}

TEST_F(WorkspaceWindowStateTests, PendingAttachmentsKeepTheirOrderAndDropRepeatedIdentifiers) {
    onMain([&] {
        const UUID a = UUID::random(), b = UUID::random();
        WorkspaceWindowState state(executor, UUID::random(), session, false);
        NotificationLog log(state);

        state.appendAttachments({attachment(b, "B")}, session);
        // B is already pending, so "B again" is dropped; "A again" repeats an id from its own
        // batch and is dropped too. The first one with an id wins and keeps its place, which gives
        // B, A.
        state.appendAttachments({attachment(a, "A"), attachment(b, "B again"), attachment(a, "A again")}, session);
        EXPECT_EQ(names(state.pendingAttachments(session)), (std::vector<std::string>{"B", "A"}));

        state.appendAttachments({}, other);
        ASSERT_TRUE(state.pendingAttachmentsBySession().contains(other)) << "an empty list still creates the entry";
        EXPECT_TRUE(state.pendingAttachmentsBySession().at(other).empty());

        // An unknown id leaves the list as it is, yet the call still counts as an edit in the
        // total below.
        state.removeAttachment(UUID::random(), session);
        EXPECT_EQ(names(state.pendingAttachments(session)), (std::vector<std::string>{"B", "A"}));
        state.removeAttachment(b, session);
        state.removeAttachment(a, session);
        ASSERT_TRUE(state.pendingAttachmentsBySession().contains(session)) << "an emptied list stays";
        // Removing from a Session without an entry must not create one, whereas appending an empty
        // list does.
        const UUID untouched = UUID::random();
        state.removeAttachment(a, untouched);
        EXPECT_FALSE(state.pendingAttachmentsBySession().contains(untouched));
        // Three appends and four removals make seven, including the calls that changed nothing.
        EXPECT_EQ(log.count("pendingAttachmentsBySession did"), 7u);
        EXPECT_EQ(log.count("attachmentNotice did"), 0u);
    });
}

TEST_F(WorkspaceWindowStateTests, ExclusionsAndClearingFollowTheirEntryRules) {
    onMain([&] {
        const UUID automatic = UUID::random();
        WorkspaceWindowState state(executor, UUID::random(), session, false);
        NotificationLog log(state);

        // Including an attachment that was never excluded stores nothing but is still announced,
        // so it is the first of the four notifications counted below.
        state.setAutomaticAttachmentExcluded(false, automatic, session);
        EXPECT_FALSE(state.excludedAutomaticAttachmentIDsBySession().contains(session)) << "false creates no set";
        state.setAutomaticAttachmentExcluded(true, automatic, session);
        state.setAutomaticAttachmentExcluded(true, automatic, session);
        // Excluding the same id twice leaves one element, because the ids are kept in a set.
        EXPECT_EQ(state.excludedAutomaticAttachmentIDs(session), std::set<UUID>{automatic});
        state.setAutomaticAttachmentExcluded(false, automatic, session);
        ASSERT_TRUE(state.excludedAutomaticAttachmentIDsBySession().contains(session)) << "an emptied set stays";
        EXPECT_TRUE(state.excludedAutomaticAttachmentIDsBySession().at(session).empty());
        EXPECT_EQ(log.count("excludedAutomaticAttachmentIDsBySession did"), 4u);

        state.appendAttachments({attachment(UUID::random(), "A")}, session);
        // Drops what the setup sent, so the exact comparison below sees the notifications of
        // clearAttachments alone.
        log.entries.clear();
        state.clearAttachments(session);
        // Clearing erases both entries, unlike removing the last element, which leaves an empty
        // list or set.
        EXPECT_FALSE(state.pendingAttachmentsBySession().contains(session));
        EXPECT_FALSE(state.excludedAutomaticAttachmentIDsBySession().contains(session));
        EXPECT_EQ(log.entries, (std::vector<std::string>{"pendingAttachmentsBySession will", "pendingAttachmentsBySession did",
                                                         "excludedAutomaticAttachmentIDsBySession will",
                                                         "excludedAutomaticAttachmentIDsBySession did"}))
            << "no notice shown: its observers hear nothing";

        state.attachmentNotice.set("Skipped a file.");
        log.entries.clear();
        // Both entries are already gone, so this second clear shows that the notice is reset
        // without any attachments left to remove.
        state.clearAttachments(session);
        EXPECT_EQ(state.attachmentNotice(), std::nullopt);
        EXPECT_EQ(log.count("attachmentNotice did"), 1u);
    });
}

TEST_F(WorkspaceWindowStateTests, FocusRequestsAreConsumedOnlyByTheirOwnToken) {
    onMain([&] {
        WorkspaceWindowState state(executor, UUID::random(), session, false);
        EXPECT_EQ(state.composerFocusToken(session), std::nullopt);

        const UUID oldToken = UUID::random(), newToken = UUID::random();
        // There is one request slot per window, holding a Session and a token together. The getter
        // gives the token just to the Session named in it.
        state.composerFocusRequest.set(WorkspaceWindowState::ComposerFocusRequest{session, oldToken});
        EXPECT_EQ(state.composerFocusToken(session), oldToken);
        EXPECT_EQ(state.composerFocusToken(other), std::nullopt);

        // Replaces the older request for the same Session, so a consumer still holding oldToken is
        // now out of date.
        state.composerFocusRequest.set(WorkspaceWindowState::ComposerFocusRequest{session, newToken});
        state.consumeComposerFocusRequest(oldToken, session);
        EXPECT_EQ(state.composerFocusToken(session), newToken) << "a stale consume leaves the newer request";
        state.consumeComposerFocusRequest(newToken, other);
        EXPECT_EQ(state.composerFocusToken(session), newToken) << "the token alone is not enough";
        state.consumeComposerFocusRequest(newToken, session);
        // Reads the slot itself, because composerFocusToken would also answer nullopt if the slot
        // held a request for another Session.
        EXPECT_EQ(state.composerFocusRequest(), std::nullopt);
    });
}

TEST_F(WorkspaceWindowStateTests, TwoWindowsShowingOneSessionKeepTheirOwnWork) {
    onMain([&] {
        // Both windows select the same Session id on the same executor, so anything shared between
        // them by Session would show up in the detached one.
        WorkspaceWindowState primary(executor, UUID::random(), session, false);
        WorkspaceWindowState detached(executor, UUID::random(), session, false);
        primary.setDraft("primary draft", session);
        primary.appendAttachments({attachment(UUID::random(), "A")}, session);
        primary.setContextStrategy(KORVELContextStrategy::noMemory, session);
        EXPECT_EQ(detached.draft(session), "");
        EXPECT_TRUE(detached.pendingAttachments(session).empty());
        EXPECT_EQ(detached.contextStrategy(session), KORVELContextStrategy::summaryPlusRecent);
    });
}

}  // namespace
}  // namespace korvel
