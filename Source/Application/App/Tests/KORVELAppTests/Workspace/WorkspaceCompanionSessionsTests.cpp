/*
 * Checks the titles of companion Sessions and how conversations and voice calls are created,
 * registered and given attachments. The title tests use CompanionSessionTitle directly, with fixed
 * times and zones. The workspace tests start from a loaded model with one Local and one Client
 * model, create Sessions through it and then look at the Session list, the registered identifiers
 * and the repository's calls. Attachments follow a set order: a preparation claims the call and
 * its source Session, a commit puts the files into the call, and ending the preparation releases
 * both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::sampleTurn;

// Stands between name and time in a title. It is turned into a std::string where it is joined,
// since a string literal cannot be added to a string_view.
constexpr std::string_view dot = " \xC2\xB7 ";
// The exact text of a refused commit. Comparing it tells a refusal from other maintenance errors.
constexpr std::string_view refusedEdit =
    "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.";

TEST(CompanionSessionTitleTests, ConversationTitlesUseTheLocalTimeOfTheActivity) {
    // 13:05:09 UTC is 14:05:09 in Berlin on 9 March 2025 (winter time).
    const Date activity = Date::fromUnixTime(1741525509);
    // The title uses NYLA for the character oska, so the written name cannot be derived from the
    // enumerator.
    EXPECT_EQ(CompanionSessionTitle::make(activity, KORVELCompanionCharacter::oska, "Europe/Berlin"),
              "NYLA" + std::string(dot) + "2025-03-09 14:05:09");
}

TEST(CompanionSessionTitleTests, LocalTitlesMatchEveryQuarterHourZoneWithinRange) {
    const Date activity = Date::fromUnixTime(1741525509);
    // Shifts the moment and prints it as UTC, which gives the wall clock of a zone with that
    // offset. For 5 h 45 min, 13:05:09 becomes 18:50:09.
    const auto writtenAt = [&](double offsetSeconds) {
        return CompanionSessionTitle::make(Date{activity.timeIntervalSinceReferenceDate + offsetSeconds}, KORVELCompanionCharacter::oska,
                                           "UTC");
    };
    struct Row {
        std::string title;
        bool automatic;
    };
    // A title counts as automatic when its time differs from the activity by whole quarter hours,
    // from 12 hours behind to 14 ahead. UTC+14:15 is a quarter-hour step but beyond the end, and
    // 10 minutes is within range but no such step. The last row swaps the four-letter name and
    // keeps the time.
    const std::vector<Row> rows = {
        {writtenAt(5 * 3600 + 45 * 60), true},   // UTC+05:45
        {writtenAt(14 * 3600), true},            // UTC+14:00
        {writtenAt(-12 * 3600), true},           // UTC−12:00
        {writtenAt(14 * 3600 + 15 * 60), false}, // UTC+14:15
        {writtenAt(10 * 60), false},             // a 10-minute offset
        {writtenAt(1), false},                   // other seconds
        {writtenAt(0) + " ", false},             // trailing text
        {"OSKA" + writtenAt(0).substr(4), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CompanionSessionTitle::isAutomaticLocalTitle(row.title, activity, "NYLA"), row.automatic) << row.title;
    }
}

TEST(CompanionSessionTitleTests, LegacyTitlesMatchTheCreationSecondWhateverTheTurns) {
    KORVELSession session = sampleSession("", Date::fromUnixTime(1714550400.4));  // 2024-05-01T08:00:00.4Z
    // This turn is 9600 seconds after creation, at 10:40:00 UTC, so a match based on the latest
    // activity would fail.
    session.turns.push_back(sampleTurn(KORVELTurnRole::user, Date::fromUnixTime(1714560000)));
    // 10:00:00 at +02:00 is 08:00:00 UTC, the second in which the Session was created; the extra
    // 0.4 s does not count.
    const std::string title = "NYLA" + std::string(dot) + "2024-05-01 10:00:00 +02:00";
    EXPECT_TRUE(CompanionSessionTitle::isLegacyAutomaticTitle(title, session, "NYLA"));
    session.turns.clear();
    EXPECT_TRUE(CompanionSessionTitle::isLegacyAutomaticTitle(title, session, "NYLA"));
    EXPECT_FALSE(CompanionSessionTitle::isLegacyAutomaticTitle("NYLA" + std::string(dot) + "2024-05-01 10:00:01 +02:00", session, "NYLA"));
}

// A loaded workspace where Session creation is enabled and one Local model and one Client model
// can serve calls.
class WorkspaceCompanionSessionsTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    CuratedModel installed;
    ProviderConnection connection;

    void SetUp() override {
        // Titles show local time, so the process-wide default zone is fixed to keep the expected
        // text the same on every machine. ICU takes ownership of the zone passed in.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        installed = localModels->addInstalled("CM-local", "rev-1");
        connection.id = UUID::random();
        // Provider targets carry this version, so it is set here for the later comparison with a
        // call's target.
        connection.version = UUID::random();
        connection.enabled = true;
        connection.models = {{"gpt-on", true}};
        providers->connections[connection.id] = connection;
        auto& m = makeLoaded();
        onMain([&] {
            FeatureCatalogue catalogue;
            catalogue.features = {test::implementedFeature(FeatureID::sessionCreate)};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
        });
    }

    // Runs queued work first, because a save may still be waiting. The result counts all
    // repository calls recorded so far in the test, not just those since the last check.
    std::size_t saves() {
        executor.runUntilIdle();
        return repository->calls().size();
    }
    // Creates a Local call. A failure is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value, and the test goes on with an empty identifier.
    UUID call(KORVELCompanionCharacter character = KORVELCompanionCharacter::oska) {
        auto id = onMain([&] { return model->createCompanionCall(character, CompanionModelChoice::local("CM-local", "rev-1")); });
        EXPECT_TRUE(id.has_value());
        return id.value_or(UUID{});
    }
    // Adds the Session to the model's list alone, so it causes no repository call here.
    KORVELSession source() {
        KORVELSession session = sampleSession("Source", Date{1});
        onMain([&] { model->sessions.modify([&](auto& list) { list.push_back(session); }); });
        return session;
    }
};

TEST_F(WorkspaceCompanionSessionsTests, AConversationIsInsertedFirstRegisteredAndSaved) {
    // An older Session is already there, so being at the front means that the new one was inserted
    // before it.
    onMain([&] { model->sessions.set({sampleSession("Older", Date{1})}); });
    // The clock supplies both the creation date and the time in the title: 13:05:09 in UTC.
    clock = Date::fromUnixTime(1741525509);
    const auto id = onMain([&] { return model->createCompanionConversation(KORVELCompanionCharacter::tarin); });
    ASSERT_TRUE(id.has_value());
    onMain([&] {
        const KORVELSession& first = model->sessions().front();
        EXPECT_EQ(first.id, *id);
        EXPECT_EQ(first.title, "TARIN" + std::string(dot) + "2025-03-09 13:05:09");
        EXPECT_EQ(first.companionCharacter, KORVELCompanionCharacter::tarin);
        EXPECT_EQ(first.createdAt, clock);
        // A conversation starts without a model, unlike a call, which needs one at creation.
        EXPECT_FALSE(first.selectedModelID.has_value());
        EXPECT_TRUE(model->companionExactModelSessionIDs.contains(*id));
    });
    EXPECT_EQ(saves(), 1u);
}

TEST_F(WorkspaceCompanionSessionsTests, CallsBindTheChosenModelUnderAVoiceChatTitle) {
    clock = Date::fromUnixTime(1741525509);
    const UUID local = call();
    const auto client = onMain([&] {
        return model->createCompanionCall(KORVELCompanionCharacter::korvel, CompanionModelChoice::provider(connection.id, "gpt-on"));
    });
    ASSERT_TRUE(client.has_value());
    onMain([&] {
        const KORVELSession localCall = *model->session(local);
        EXPECT_EQ(localCall.title, "NYLA Voice Chat" + std::string(dot) + "2025-03-09 13:05:09");
        EXPECT_EQ(localCall.selectedModelRevision, "rev-1");
        EXPECT_FALSE(localCall.providerTarget.has_value());
        // A Voice Chat title is never an automatic title.
        for (const std::string& name : CompanionSessionTitle::automaticNames(KORVELCompanionCharacter::oska)) {
            EXPECT_FALSE(CompanionSessionTitle::isAutomaticLocalTitle(localCall.title, localCall.createdAt, name));
            EXPECT_FALSE(CompanionSessionTitle::isLegacyAutomaticTitle(localCall.title, localCall, name));
        }
        const KORVELSession clientCall = *model->session(client);
        EXPECT_EQ(clientCall.providerTarget, (KORVELProviderTarget{connection.id, "gpt-on", connection.version}));
        EXPECT_FALSE(clientCall.selectedModelID.has_value());
        // The Client call was made second and now stands first.
        EXPECT_EQ(model->sessions().front().id, *client);
        EXPECT_TRUE(model->companionExactModelSessionIDs.contains(*client));
    });
    EXPECT_EQ(saves(), 2u);
}

TEST_F(WorkspaceCompanionSessionsTests, CallsThatCannotBeServedCreateNothing) {
    struct Row {
        const char* name;
        std::optional<CompanionModelChoice> choice;
        bool privateMode;
    };
    // Each row spoils one thing about an otherwise usable choice. The Client model in the Private
    // Mode row, for example, is enabled and would be accepted with the mode off.
    const std::vector<Row> rows = {
        {"no choice", std::nullopt, false},
        {"other installed revision", CompanionModelChoice::local("CM-local", "rev-2"), false},
        {"blank identifier", CompanionModelChoice::local("  ", "rev-1"), false},
        {"Client in Private Mode", CompanionModelChoice::provider(connection.id, "gpt-on"), true},
        {"unknown Client model", CompanionModelChoice::provider(connection.id, "gpt-x"), false},
    };
    for (const Row& row : rows) {
        privateMode->enabled = row.privateMode;
        onMain([&] { EXPECT_EQ(model->createCompanionCall(KORVELCompanionCharacter::oska, row.choice), std::nullopt) << row.name; });
    }
    // A disabled model is no longer among the enabled installed ones.
    privateMode->enabled = false;
    localModels->disabled.insert("CM-local");
    onMain([&] {
        EXPECT_EQ(model->createCompanionCall(KORVELCompanionCharacter::oska, CompanionModelChoice::local("CM-local", "rev-1")), std::nullopt);
        EXPECT_TRUE(model->sessions().empty());
    });
    EXPECT_EQ(saves(), 0u);
}

TEST_F(WorkspaceCompanionSessionsTests, RegisteringPrunesGoneSessionsAndSkipsArchivedOnes) {
    KORVELSession kept = sampleSession("Kept", Date{1});
    KORVELSession archived = sampleSession("Archived", Date{1});
    archived.isArchived = true;
    const UUID gone = UUID::random();
    onMain([&] {
        model->sessions.set({kept, archived});
        // The second identifier belongs to no Session in the list, as if that Session had been
        // deleted after it was registered.
        model->companionExactModelSessionIDs = {kept.id, gone};
        model->registerCompanionConversation(archived.id);
        // The archived Session is not added, yet the same call still drops the stale identifier.
        EXPECT_EQ(model->companionExactModelSessionIDs, (WorkspaceModel::SessionIDSet{kept.id}));
    });
}

TEST_F(WorkspaceCompanionSessionsTests, APreparationClaimsBothSessionsOnce) {
    const UUID callID = call();
    const KORVELSession from = source();
    onMain([&] {
        // A call cannot be its own source; the refusal must leave nothing claimed, or the next
        // begin would fail.
        EXPECT_FALSE(model->beginCompanionVoiceAttachmentPreparation(callID, callID));
        EXPECT_TRUE(model->beginCompanionVoiceAttachmentPreparation(callID, from.id));
        EXPECT_EQ(model->activeModelManagementOperations(), 1);
        EXPECT_EQ(model->exclusiveSessionMutations(), (WorkspaceModel::SessionIDSet{callID, from.id}));
        EXPECT_EQ(model->companionVoiceAttachmentSources().at(callID), from.id);
        // Both Sessions are already claimed, so a second begin is refused and the counter stays at
        // one.
        EXPECT_FALSE(model->beginCompanionVoiceAttachmentPreparation(callID, from.id));

        model->endCompanionVoiceAttachmentPreparation(callID);
        EXPECT_EQ(model->activeModelManagementOperations(), 0);
        EXPECT_TRUE(model->exclusiveSessionMutations().empty());
        EXPECT_TRUE(model->companionVoiceAttachmentSources().empty());
        // Ending twice must do nothing more: lowering the counter again would take it below zero.
        model->endCompanionVoiceAttachmentPreparation(callID);
        EXPECT_EQ(model->activeModelManagementOperations(), 0);
    });
}

TEST_F(WorkspaceCompanionSessionsTests, CommittedAttachmentsLandInTheCallSession) {
    const UUID callID = call();
    const KORVELSession from = source();
    KORVELAcceptedAttachment first;
    first.id = UUID::random();
    first.displayName = "a.txt";
    KORVELAcceptedAttachment second = first;
    second.id = UUID::random();
    // A commit needs this open preparation, so the test stops here if the claim fails.
    ASSERT_TRUE(onMain([&] { return model->beginCompanionVoiceAttachmentPreparation(callID, from.id); }));

    // Runs a commit until it is decided and reports whether it failed with the refusal text.
    // Success gives false, and an exception of another type passes through and fails the test.
    const auto refused = [&](std::vector<KORVELAcceptedAttachment> attachments) {
        auto outcome = start(executor, model->commitCompanionCallAttachments(callID, std::move(attachments)));
        test::driveUntil(executor, [&] { return outcome.isDecided(); });
        try {
            outcome.wait();
        } catch (const KORVELMaintenanceError& error) {
            return error.description() == refusedEdit;
        }
        return false;
    };
    // One attachment given twice is refused as a whole. The valid commit that follows still
    // succeeds, so the refusal neither stored a file nor ended the preparation.
    EXPECT_TRUE(refused({first, first}));

    run(model->commitCompanionCallAttachments(callID, {first, second}));
    onMain([&] {
        EXPECT_EQ(model->session(callID)->attachments.size(), 2u);
        // Committing does not release the claim; that is left to
        // endCompanionVoiceAttachmentPreparation.
        EXPECT_TRUE(model->exclusiveSessionMutations().contains(callID));
    });
    // Once the call Session holds attachments, no second commit is taken.
    KORVELAcceptedAttachment third = first;
    third.id = UUID::random();
    EXPECT_TRUE(refused({third}));
    onMain([&] { model->endCompanionVoiceAttachmentPreparation(callID); });
    // Ending the preparation does not open the call for another commit.
    EXPECT_TRUE(refused({third}));
}

}  // namespace
}  // namespace korvel
