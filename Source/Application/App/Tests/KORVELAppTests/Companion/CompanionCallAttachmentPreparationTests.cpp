/*
 * Drives a companion call that has to copy and commit the selected files before its conversation
 * may start, on an executor whose clock the tests advance. Copying and committing are scripted on
 * the port as coroutines that pause halfway to run a hook, and the tests use these hooks to
 * disturb the call at a chosen moment. The start of the commit is the dividing line: copies of a
 * call lost earlier are removed from disk, later ones stay. Results are read from the port's
 * recorded calls, the call state and the real folders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/SHA256.h"
#include "Support/CompanionCallFixture.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Controller = CompanionCallController;
using Attachments = std::vector<KORVELAcceptedAttachment>;

// A call whose message Session holds two files. Copying and committing each take one second on
// the executor's clock; the copies are real files under a temporary storage root, and removing
// them is the import's own removal under that root.
class CompanionCallAttachmentPreparationTest : public ::testing::Test, public CompanionCallFixture {
protected:
    const UUID sourceID = UUID::random();
    fs::path root = workspace.folder / "Storage";
    std::shared_ptr<StorageRootAttachmentImportService> storage = std::make_shared<StorageRootAttachmentImportService>(root);
    // file() touches no member, so it can be called while the members are still being initialised.
    Attachments selected{file("notes.txt"), file("plan.md")};
    // Filled only when makeCopies ends, so a hook that runs during the copying does not see the
    // new copies here yet.
    Attachments copies;
    // Run while the copies are being made, and while they are being committed.
    std::function<void()> duringCopying;
    std::function<void()> duringCommit;
    bool commitFails = false;

    CompanionCallAttachmentPreparationTest() { script(); }

    // Size, hash and character count all describe the text `hello`, the same five bytes that
    // makeCopies writes as the managed copy.
    KORVELAcceptedAttachment file(const std::string& name) {
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        attachment.byteCount = 5;
        attachment.contentSHA256 = SHA256::hex(std::string("hello"));
        attachment.extractedText = "hello";
        attachment.extractedCharacterCount = 5;
        return attachment;
    }
    // The path runs through the call's own ID and not `sourceID`, so the checks look for copies in
    // the call's Session.
    fs::path folderOf(const KORVELAcceptedAttachment& copy) const {
        return root / "Sessions" / callID.uuidString() / "Attachments" / copy.id.uuidString();
    }
    // An empty list gives false here and in noCopyOnDisk, because all_of and none_of are both true
    // for no elements. Neither check can therefore pass before any copy was made.
    bool copiesOnDisk() const {
        return !copies.empty() && std::all_of(copies.begin(), copies.end(), [&](const auto& copy) { return fs::exists(folderOf(copy)); });
    }
    // This is not the opposite of copiesOnDisk: with one of two folders left, both are false.
    bool noCopyOnDisk() const {
        return !copies.empty() && std::none_of(copies.begin(), copies.end(), [&](const auto& copy) { return fs::exists(folderOf(copy)); });
    }
    long count(const std::vector<std::string>& calls, const std::string& call) const {
        return std::count(calls.begin(), calls.end(), call);
    }

    // The arguments are taken by value because the coroutine still uses them after its first
    // suspension, when a caller's own objects may be gone.
    Task<Attachments> makeCopies(CompanionVoiceAttachmentSelection selection, UUID sessionID) {
        co_await sleep(500ms);
        if (duringCopying) duringCopying();
        co_await sleep(500ms);
        Attachments made;
        // The loop works on a copy of each attachment, so the new ID goes to the managed copy and
        // the selected file keeps its own.
        for (KORVELAcceptedAttachment attachment : selection.attachments) {
            attachment.id = UUID::random();
            KORVELManagedAttachmentStorage::writeManagedCopy(root, sessionID, attachment.id, attachment.displayName, "hello");
            made.push_back(attachment);
        }
        copies = made;
        co_return made;
    }

    // The table tests call this again after renewing state and workspace, and before a row applies
    // its change, so that the change is made on top of the normal script.
    void script() {
        port->selection = CompanionVoiceAttachmentSelection{sourceID, selected, KORVELPDFProcessingMode::visual};
        port->prepare = [this](CompanionVoiceAttachmentSelection selection, UUID sessionID) -> Task<Attachments> {
            // The copying runs to its end once begun, as a copy worker would.
            Task<Attachments> copying = makeCopies(std::move(selection), sessionID).withStopToken(std::stop_token());
            // An empty stop token can never be signalled, so makeCopies reaches its end and fills
            // `copies` even when the preparation is cancelled. The tests can then check that those
            // copies were cleared away.
            co_return co_await std::move(copying);
        };
        port->commit = [this](UUID, Attachments) -> Task<void> {
            co_await sleep(500ms);
            if (duringCommit) duringCommit();
            co_await sleep(500ms);
            // The failure comes after the whole second has passed and the hook has run, so the
            // call is already in its commit when it learns of it.
            if (commitFails) throw MessageError("KORVEL could not save the call's files.");
        };
        port->remove = [this](Attachments prepared, UUID sessionID) -> Task<void> {
            Task<void> removing = storage->removePreparedVoiceAttachments(std::move(prepared), sessionID, std::nullopt);
            co_await std::move(removing);
        };
    }
    // Starts the call and drives its preparation to its end.
    void startAndPrepare() {
        // A failed ASSERT returns from this helper only; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(start());
        ASSERT_TRUE(controller->attachmentPreparationID());
        // More than zero, not exactly one, because a successful call records endPreparation twice.
        const auto finished = [&] { return count(port->calls, "endPreparation") > 0; };
        // Forty steps of 100 ms allow four seconds, double the two seconds that copying and
        // committing take together. The limit keeps a preparation that hangs from looping here for
        // ever.
        for (int step = 0; step < 40 && !finished(); ++step) advance(100ms);
        // Removal runs on the import's own lane.
        driveUntil(workspace.executor, finished);
    }
};

TEST_F(CompanionCallAttachmentPreparationTest, PreparedFilesAreCommittedHandedToTheCallAndThenItsConversationStarts) {
    // This reading begins before the call, and the preparation just stops it. A reading that
    // starts during the preparation ends the call instead, as a later test shows.
    onMain([&] {
        reader->start("reading", "Some text being read aloud.", false);
    });
    startAndPrepare();
    EXPECT_TRUE(onMain([&] { return reader->activity().isIdle(); })) << "the preparation stopped the reading";
    EXPECT_EQ(reason(), std::nullopt);
    ASSERT_EQ(copies.size(), 2U);
    EXPECT_TRUE(copiesOnDisk());
    EXPECT_EQ(state->preparedCallAttachments, copies);
    EXPECT_EQ(state->preparedCallAttachmentNames, (std::vector<std::string>{"notes.txt", "plan.md"}));
    EXPECT_EQ(state->callPDFMode, KORVELPDFProcessingMode::visual);
    EXPECT_FALSE(state->preparingCall);
    EXPECT_FALSE(controller->attachmentPreparationID());
    EXPECT_FALSE(controller->attachmentPreparation());
    // The exact order shows that the files are committed before the preparation ends, and that
    // nothing was removed.
    EXPECT_EQ(port->calls, (std::vector<std::string>{"beginPreparation", "prepare", "commit", "endPreparation", "endPreparation"}));
    ASSERT_EQ(voice().conversationStarts.size(), 1U);
    EXPECT_TRUE(voice().conversationStarts[0].continuousCall);
    EXPECT_TRUE(controller->monitor());
    EXPECT_TRUE(state->isCallOpen());
}

// The refusal is known as soon as start() returns false, without moving the clock, so no copy can
// have been made.
TEST_F(CompanionCallAttachmentPreparationTest, ARefusedBeginEndsTheCallAtOnce) {
    struct Row {
        const char* name;
        std::function<void(CompanionCallAttachmentPreparationTest&)> apply;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"the state", [](auto& t) { t.state->refusesCallAttachmentPreparation = true; },
         CompanionCallPreparationError::contextChangedDescription},
        {"the workspace", [](auto& t) { t.port->beginsPreparation = false; }, Controller::storageBusyReason},
    };
    for (const Row& row : rows) {
        // The order matters: the row's change has to reach the new state and port, and would be
        // lost if they were renewed after it.
        freshState();
        freshWorkspace();
        script();
        row.apply(*this);
        EXPECT_FALSE(start()) << row.name;
        EXPECT_EQ(reason(), std::optional<std::string>(row.reason)) << row.name;
        EXPECT_EQ(endCalls(), 1U) << row.name;
        EXPECT_FALSE(state->isCallOpen()) << row.name;
        EXPECT_FALSE(controller->attachmentPreparationID()) << row.name;
        EXPECT_EQ(count(port->calls, "prepare"), 0) << row.name;
        EXPECT_TRUE(voice().conversationStarts.empty()) << row.name;
    }
}

// Each row upsets the call halfway through copying or halfway through committing. The rows that
// strike during the copying expect the copies to be gone, and those during the commit expect them
// kept, even where the commit itself fails.
TEST_F(CompanionCallAttachmentPreparationTest, APreparationThatLosesItsCallEndsItWithTheReasonAndKeepsOnlyCommittedCopies) {
    struct Row {
        const char* name;
        std::function<void(CompanionCallAttachmentPreparationTest&)> during;
        bool whileCommitting;
        bool commitFails;
        const char* reason;
        bool copiesKept;
    };
    const std::vector<Row> rows = {
        {"a reading started while copying", [](auto& t) { t.reader->start("other", "Another text to read.", false); }, false, false,
         CompanionCallPreparationError::readingStartedDescription, false},
        {"cancelled while current", [](auto& t) { t.controller->attachmentPreparation()->cancel(); }, false, false,
         CompanionCallPreparationError::contextChangedDescription, false},
        {"the companion hidden while copying", [](auto& t) { t.preferences.setEnabled(false); }, false, false,
         CompanionCallPreparationError::contextChangedDescription, false},
        {"the model switched while committing",
         [](auto& t) { t.state->openCallContext->modelChoice = CompanionModelChoice::local("other-model", "r2"); }, true, false,
         CompanionCallPreparationError::contextChangedDescription, true},
        {"a reading started while committing", [](auto& t) { t.reader->start("other", "Another text to read.", false); }, true, false,
         CompanionCallPreparationError::readingStartedDescription, true},
        {"the commit failed", [](auto&) {}, true, true, "KORVEL could not save the call's files.", true},
        {"the call Session cannot send", [](auto& t) { t.port->sendAllowed = false; }, true, false,
         CompanionCallPreparationError::unavailableDescription, true},
    };
    for (const Row& row : rows) {
        freshState();
        freshWorkspace();
        script();
        // Without this, a row that ends before copying is done would be judged by the copies of
        // the row before.
        copies.clear();
        commitFails = row.commitFails;
        // Both hooks are set on each pass, one of them to an empty function, so the hook of an
        // earlier row cannot fire again. They hold `row` by reference and are last run within the
        // same pass.
        duringCopying = row.whileCommitting ? std::function<void()>() : [&] { row.during(*this); };
        duringCommit = row.whileCommitting ? [&] { row.during(*this); } : std::function<void()>();
        startAndPrepare();
        EXPECT_EQ(reason(), std::optional<std::string>(row.reason)) << row.name;
        EXPECT_EQ(endCalls(), 1U) << row.name;
        EXPECT_FALSE(state->isCallOpen()) << row.name;
        EXPECT_FALSE(controller->attachmentPreparationID()) << row.name;
        EXPECT_FALSE(controller->attachmentPreparation()) << row.name;
        // The number of calls may vary between the rows, so only the fact that the preparation was
        // ended is required.
        EXPECT_GE(count(port->calls, "endPreparation"), 1) << row.name;
        EXPECT_TRUE(voice().conversationStarts.empty()) << row.name;
        EXPECT_TRUE(state->preparedCallAttachments.empty()) << row.name;
        if (row.copiesKept) {
            EXPECT_TRUE(copiesOnDisk()) << row.name;
            // The folders alone would not show a removal that was asked for and failed, so the
            // request itself must be absent too.
            EXPECT_EQ(count(port->calls, "remove"), 0) << row.name;
        } else if (!copies.empty()) {
            EXPECT_TRUE(noCopyOnDisk()) << row.name;
            // The comparison includes the new IDs, which shows that removal was asked for the
            // copies and not for the selected originals.
            EXPECT_EQ(port->removed, copies) << row.name;
        }
    }
}

TEST_F(CompanionCallAttachmentPreparationTest, EndingTheCallWhileCopyingRemovesTheCopiesWithoutAReason) {
    // The hook ends the call from within the copying, as a user hanging up would. The copying
    // still runs on, so its files appear after the call is gone and have to be cleared then.
    duringCopying = [&] {
        controller->reset();
        port->endCall(*state);
    };
    startAndPrepare();
    // The wait cannot finish too early, since noCopyOnDisk stays false until `copies` has been
    // filled.
    driveUntil(workspace.executor, [&] { return noCopyOnDisk(); });
    EXPECT_EQ(reason(), std::nullopt);
    // The hook's own endCall accounts for this one, so the late end of the preparation must not
    // end the call again.
    EXPECT_EQ(endCalls(), 1U);
    EXPECT_EQ(port->removed, copies);
    // There is no commit, and the removal comes before the preparation is reported as ended.
    EXPECT_EQ(port->calls, (std::vector<std::string>{"beginPreparation", "prepare", "remove", "endPreparation"}));
    EXPECT_TRUE(voice().conversationStarts.empty());
    EXPECT_FALSE(controller->monitor());
}

}  // namespace
