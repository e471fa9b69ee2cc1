/*
 * Checks how a companion character's model choice is offered, resolved, stored and applied to the
 * companion's conversation. A choice goes from the preference stored for a character, through
 * checks on the conversation and on the model, into the Session's Local model fields or its
 * provider target. The tests drive this by changing shared fixture state such as the companion,
 * the model, the connection store and Private Mode. Tables of cases put that state back before
 * each row, since one row's change would otherwise leak into the next. The character oska is the
 * current one, so its choice is tied to the conversation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Support/CompanionModelFixture.h"

namespace korvel {
namespace {

using C = CompanionCharacter;
using test::sampleSession;

// The companion model fixture with its workspace made for each test.
class WorkspaceCompanionModelTests : public ::testing::Test, public test::CompanionModelFixture {
public:
    void SetUp() override { makeCompanionWorkspace(); }
    void TearDown() override { endCompanionWorkspace(); }
};

TEST_F(WorkspaceCompanionModelTests, OptionsListUsableLocalModelsThenEnabledClientModels) {
    // Three models that must not be offered, each for its own reason: no revision, a zero-width
    // space in the identifier, and being disabled.
    CuratedModel noRevision = localModels->addInstalled("CM-norev", "x");
    noRevision.revision.reset();
    CuratedModel formatted = localModels->addInstalled("a\u200Bb", "rev-1");
    CuratedModel disabled = localModels->addInstalled("CM-off", "rev-1");
    localModels->disabled = {"CM-off"};
    // The unusable models stand between the two good ones, so the result also shows that leaving
    // them out keeps Alpha ahead of Bravo.
    localModels->catalogueValue->models = {alpha, noRevision, formatted, disabled, bravo};
    onMain([&] {
        // A disabled connection adds no options, so nothing titled after it appears in the
        // expected lists.
        ProviderConnection off = test::draftConnection("Off");
        off.enabled = false;
        (void)store->save(off, "key");
        ProviderConnection edited = *store->connection(lab.id);
        // Of these five, m2 is switched off and two names hold a zero-width space or a delete
        // character. That leaves m1 and m3.
        edited.models = {{"m1", true}, {"m2", false}, {"zero\u200Bwidth", true}, {"del\x7F", true}, {"m3", true}};
        lab = store->save(edited, "");
    });

    // Asks the model afresh on each call, so every row sees the Private Mode and installed set it
    // has just put in place.
    const auto titles = [&] {
        return onMain([&] {
            std::vector<std::string> out;
            for (const CompanionModelOption& option : model->companionModelOptions()) out.push_back(option.title);
            return out;
        });
    };
    struct Case {
        const char* name;
        bool privateMode;
        bool installed;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"off", false, true, {"Local \u00B7 Alpha", "Local \u00B7 Bravo", "Lab \u00B7 m1", "Lab \u00B7 m3"}},
        {"Private Mode", true, true, {"Local \u00B7 Alpha", "Local \u00B7 Bravo"}},
        {"off, nothing installed", false, false, {"Lab \u00B7 m1", "Lab \u00B7 m3"}},
        {"Private Mode, nothing installed", true, false, {}},
    };
    // A row may empty the installed set, so the full set is copied first and put back from here.
    const std::set<std::string> installed = localModels->installed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        privateMode->enabled = c.privateMode;
        localModels->installed = c.installed ? installed : std::set<std::string>{};
        EXPECT_EQ(titles(), c.expected);
    }

    privateMode->enabled = false;
    localModels->installed = installed;
    const std::vector<CompanionModelOption> options = onMain([&] { return model->companionModelOptions(); });
    ASSERT_EQ(options.size(), 4u);
    // Two Local options come first, so index 2 is the first Client option.
    EXPECT_EQ(options[0].choice, localA());
    EXPECT_EQ(options[0].kind, CompanionModelOption::Kind::local);
    EXPECT_EQ(options[2].choice, client("m1"));
    EXPECT_EQ(options[2].kind, CompanionModelOption::Kind::client);
}

TEST_F(WorkspaceCompanionModelTests, ResolutionKeepsTheStoredChoiceOutsidePrivateModeAndSubstitutesTheDefaultInIt) {
    struct Case {
        const char* name;
        bool privateMode;
        bool preferred;
        std::optional<CompanionModelChoice> stored;
        std::optional<CompanionModelChoice> expected;
    };
    // Outside Private Mode the stored choice comes back unchecked, even for a revision that is not
    // installed. In Private Mode a usable Local choice stays, anything else becomes the preferred
    // model, and without a preferred model there is no choice at all.
    const std::vector<Case> cases{
        {"off, none", false, true, std::nullopt, std::nullopt},
        {"off, Client", false, true, client(), client()},
        {"off, uninstalled revision", false, true, CompanionModelChoice::local("CM-a", "old"), CompanionModelChoice::local("CM-a", "old")},
        {"on, usable Local", true, true, localB(), localB()},
        {"on, Client", true, true, client(), localA()},
        {"on, uninstalled revision", true, true, CompanionModelChoice::local("CM-b", "old"), localA()},
        {"on, none", true, true, std::nullopt, localA()},
        {"on, Client without a preferred model", true, false, client(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        privateMode->enabled = c.privateMode;
        localModels->preferred = c.preferred ? std::optional<CuratedModel>(alpha) : std::nullopt;
        EXPECT_EQ(onMain([&] { return model->resolvedCompanionModelChoice(c.stored); }), c.expected);
    }
}

TEST_F(WorkspaceCompanionModelTests, TheSelectionIssueSaysWhyTheCurrentModelCannotChangeNow) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> expected;
    };
    // Lives outside the table because one row fills it and the reset at the start of a later round
    // hands it back.
    std::optional<UUID> token;
    const std::vector<Case> cases{
        {"idle", [] {}, std::nullopt},
        {"call open", [&] { openCall(); }, "End the current call before changing its model."},
        {"no conversation", [&] { companion->conversation.reset(); }, std::nullopt},
        {"not shown in the companion's window", [&] { companion->windowSession = UUID::random(); },
         "Reopen Companion Mode before changing its model."},
        {"request active", [&] { model->loadingSessionIDs.modify([&](auto& ids) { ids.insert(conversation.id); }); },
         "Wait for the current response to finish or stop before changing the model."},
        {"preparing attachments", [&] { token = companion->beginAttachmentPreparation(conversation.id); },
         "Wait for attachment preparation to finish before changing the model."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] {
            // Each round starts from an idle companion that shows the conversation in its window,
            // so the arranged change is the one reason for an issue. The token is still empty in
            // the earlier rounds, and ending a preparation with it is harmless.
            companion->conversation = conversation.id;
            companion->windowSession = conversation.id;
            companion->callSession.reset();
            companion->endAttachmentPreparation(token);
            model->loadingSessionIDs.set({});
            c.arrange();
            EXPECT_EQ(model->companionModelSelectionIssue(*companion), c.expected);
        });
    }
}

TEST_F(WorkspaceCompanionModelTests, PrivateModeRewritesClientChoicesToThePreferredLocalModelForGood) {
    privateMode->enabled = true;
    for (const C character : CompanionCharacters::allCases) storeChoice(client(), character);
    onMain([&] { model->reconcilePrivateModeCompanionDefaults(*companion); });
    for (const C character : CompanionCharacters::allCases) EXPECT_EQ(choiceOf(character), localA()) << rawValue(character);
    // The replacement has to reach the stored defaults, not just the live preferences. A second
    // CompanionPreferences built over the same defaults reads the Local choice back.
    EXPECT_TRUE(defaults->data(CompanionPreferences::profileKey(C::korvel, "modelChoice")).has_value());
    EXPECT_EQ(CompanionPreferences(defaults, "en-US").modelChoice(C::korvel), localA());

    // A usable Local choice stays; leaving Private Mode brings no Client choice back.
    storeChoice(localB(), C::tarin);
    // localB stays although the preferred model is another one: the rewrite is for choices Private
    // Mode cannot use, not for all that differ from the default.
    onMain([&] { model->reconcilePrivateModeCompanionDefaults(*companion); });
    EXPECT_EQ(choiceOf(C::tarin), localB());
    privateMode->enabled = false;
    onMain([&] { model->reconcilePrivateModeCompanionDefaults(*companion); });
    EXPECT_EQ(choiceOf(C::oska), localA());
}

// Two kinds of obstacle are told apart. A busy conversation protects the current character's
// choice while the other characters are still rewritten; a closed gate, such as a store that did
// not load or no preferred model, stops the rewrite for everyone.
TEST_F(WorkspaceCompanionModelTests, PrivateModeLeavesTheBusyCurrentCharacterAndAClosedGateAlone) {
    privateMode->enabled = true;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool othersRewritten;
    };
    std::optional<UUID> token;
    const std::vector<Case> cases{
        {"call open", [&] { openCall(); }, true},
        {"preparing the conversation's files", [&] { token = companion->beginAttachmentPreparation(conversation.id); }, true},
        {"request active", [&] { model->loadingSessionIDs.modify([&](auto& ids) { ids.insert(conversation.id); }); }, true},
        {"store not loaded", [&] { model->didLoadSessionStoreSuccessfully.set(false); }, false},
        {"factory reset", [&] { model->isFactoryResetInProgress.set(true); }, false},
        {"no preferred model", [&] { localModels->preferred.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row begins with a Client choice for all characters, since the row before may have
        // rewritten some of them.
        for (const C character : CompanionCharacters::allCases) storeChoice(client(), character);
        onMain([&] {
            // These lines undo whatever the previous row arranged. They must come before arrange,
            // or they would wipe out the condition under test.
            companion->callSession.reset();
            companion->endAttachmentPreparation(token);
            model->loadingSessionIDs.set({});
            model->didLoadSessionStoreSuccessfully.set(true);
            model->isFactoryResetInProgress.set(false);
            localModels->preferred = alpha;
            c.arrange();
            model->reconcilePrivateModeCompanionDefaults(*companion);
        });
        // The current character keeps its Client choice in each row, whichever obstacle applies.
        EXPECT_EQ(choiceOf(C::oska), client());
        const std::optional<CompanionModelChoice> other = c.othersRewritten ? localA() : client();
        EXPECT_EQ(choiceOf(C::korvel), other);
        EXPECT_EQ(choiceOf(C::tarin), other);
    }
}

TEST_F(WorkspaceCompanionModelTests, ApplyingRefusesWithoutAnOwnedAvailableConversation) {
    // The stored choice is a usable one, so a refusal below can come only from the state of the
    // conversation.
    storeChoice(localB());
    KORVELSession archived = conversation;
    archived.isArchived = true;
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"no conversation", [&] { companion->conversation.reset(); }},
        {"not the companion's window", [&] { companion->windowSession = UUID::random(); }},
        {"missing", [&] { setSessions({}); }},
        {"archived", [&] { setSessions({archived}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back an owned, present and unarchived conversation before one of these conditions
        // is broken.
        companion->conversation = conversation.id;
        companion->windowSession = conversation.id;
        setSessions({conversation});
        c.arrange();
        EXPECT_FALSE(apply());
        EXPECT_FALSE(isApplied());
    }
    setSessions({conversation});
    EXPECT_EQ(storedConversation().selectedModelID, std::nullopt);
}

TEST_F(WorkspaceCompanionModelTests, ApplyingSelectsTheLocalModelOrTheClientTargetOnce) {
    // A request running: refused, but the conversation is registered.
    storeChoice(localB());
    // A loading Session may not change its model, but the refused attempt still leaves its mark in
    // companionExactModelSessionIDs.
    onMain([&] { model->loadingSessionIDs.modify([&](auto& ids) { ids.insert(conversation.id); }); });
    EXPECT_FALSE(apply());
    EXPECT_TRUE(onMain([&] { return model->companionExactModelSessionIDs.contains(conversation.id); }));
    onMain([&] { model->loadingSessionIDs.set({}); });

    // The end of the request does not apply the waiting choice by itself; it takes another call.
    EXPECT_FALSE(isApplied());
    EXPECT_TRUE(apply());
    EXPECT_EQ(storedConversation().selectedModelID, "CM-b");
    EXPECT_EQ(storedConversation().selectedModelRevision, "rev-1");
    EXPECT_TRUE(isApplied());
    // Applied already: true, and nothing is selected or saved again.
    const std::size_t localSaves = saves(conversation.id);
    EXPECT_TRUE(apply());
    EXPECT_EQ(saves(conversation.id), localSaves);

    storeChoice(client());
    // The conversation still holds the Local model, so storing a different choice is enough to
    // make it count as not applied.
    EXPECT_FALSE(isApplied());
    // Not applied while the conversation's files are being prepared.
    const std::optional<UUID> token = onMain([&] { return companion->beginAttachmentPreparation(conversation.id); });
    EXPECT_FALSE(apply());
    onMain([&] { companion->endAttachmentPreparation(token); });
    EXPECT_TRUE(apply());
    ASSERT_TRUE(storedConversation().providerTarget);
    // The target pins the connection's version along with its identifier and model, which is why a
    // later save of the connection makes it stale.
    EXPECT_EQ(*storedConversation().providerTarget, (KORVELProviderTarget{lab.id, "m1", lab.version}));
    EXPECT_TRUE(isApplied());

    // The connection saved again has a new version: applied only once selected again.
    const ProviderConnection resaved = onMain([&] { return store->save(*store->connection(lab.id), ""); });
    ASSERT_NE(resaved.version, lab.version);
    EXPECT_FALSE(isApplied());
    EXPECT_TRUE(apply());
    EXPECT_EQ(storedConversation().providerTarget->configurationVersion, resaved.version);
    EXPECT_TRUE(isApplied());
}

TEST_F(WorkspaceCompanionModelTests, ApplyingAChoiceWithAnIssueRefuses) {
    struct Case {
        const char* name;
        std::optional<CompanionModelChoice> choice;
    };
    // The conversation is idle and available in these rows, so the refusal comes from the choice:
    // none at all, a revision that is not installed, or a model the connection lacks.
    const std::vector<Case> cases{
        {"none", std::nullopt},
        {"uninstalled revision", CompanionModelChoice::local("CM-a", "old")},
        {"model the connection does not offer", client("other")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeChoice(c.choice);
        EXPECT_FALSE(apply());
    }
}

TEST_F(WorkspaceCompanionModelTests, SelectingStoresAndAppliesOrRefusesAndPutsThePreviousChoiceBack) {
    // A choice with an issue is refused for any character.
    for (const C character : CompanionCharacters::allCases) {
        // Nothing was stored before, so an empty choice afterwards shows that the refused one was
        // not left behind.
        EXPECT_FALSE(select(CompanionModelChoice::local("CM-a", "old"), character)) << rawValue(character);
        EXPECT_EQ(choiceOf(character), std::nullopt);
    }

    // The current character: stored and applied.
    EXPECT_TRUE(select(localB(), C::oska));
    EXPECT_EQ(choiceOf(C::oska), localB());
    EXPECT_EQ(storedConversation().selectedModelID, "CM-b");

    // During a call another character's choice is only stored; the current one is refused.
    openCall();
    // The other character is not the one in the call, so storing its choice leaves the
    // conversation's model alone.
    EXPECT_TRUE(select(client(), C::tarin));
    EXPECT_EQ(choiceOf(C::tarin), client());
    EXPECT_FALSE(select(localA(), C::oska));
    EXPECT_FALSE(select(localA()));
    EXPECT_EQ(choiceOf(C::oska), localB());
    EXPECT_EQ(storedConversation().selectedModelID, "CM-b");
    EXPECT_FALSE(storedConversation().providerTarget);
    companion->callSession.reset();

    // The conversation cannot take the Client target: refused, the earlier choice stored again.
    onMain([&] { model->exclusiveSessionMutations.modify([&](auto& ids) { ids.insert(conversation.id); }); });
    EXPECT_FALSE(select(client()));
    EXPECT_EQ(choiceOf(C::oska), localB());
    EXPECT_FALSE(storedConversation().providerTarget);
    onMain([&] { model->exclusiveSessionMutations.set({}); });

    // Without a conversation the choice is stored for later.
    companion->conversation.reset();
    // With no conversation to change, storing the choice is all that success requires here.
    EXPECT_TRUE(select(client()));
    EXPECT_EQ(choiceOf(C::oska), client());
    EXPECT_FALSE(storedConversation().providerTarget);
}

TEST_F(WorkspaceCompanionModelTests, ASessionsPickerChangesTheCompanionsChoiceForItsOwnSessionOnly) {
    KORVELSession other = sampleSession("Other", Date{1});
    KORVELSession archived = sampleSession("Archived", Date{1});
    archived.isArchived = true;
    KORVELSession busy = sampleSession("Busy", Date{1});
    setSessions({conversation, other, archived, busy});
    onMain([&] { model->loadingSessionIDs.modify([&](auto& ids) { ids.insert(busy.id); }); });
    const auto canSelect = [&](const UUID& id) { return onMain([&] { return model->canSelectSessionModel(id, *companion); }); };
    // Runs the queued work to its end before returning, so the checks that follow see the finished
    // Session and not one still being changed.
    const auto selectFor = [&](const CompanionModelChoice& choice, const UUID& id) {
        const bool accepted = onMain([&] { return model->selectSessionModel(choice, id, *companion); });
        executor.runUntilIdle();
        return accepted;
    };
    EXPECT_FALSE(canSelect(archived.id));
    EXPECT_FALSE(canSelect(busy.id));
    EXPECT_TRUE(canSelect(other.id));

    // The companion's own Session changes through the current character's choice.
    EXPECT_TRUE(selectFor(localB(), conversation.id));
    EXPECT_EQ(choiceOf(C::oska), localB());
    EXPECT_EQ(storedConversation().selectedModelID, "CM-b");
    openCall();
    // An open call locks the model of the companion's own Session and of no other idle one.
    EXPECT_FALSE(canSelect(conversation.id));
    EXPECT_TRUE(canSelect(other.id));
    companion->callSession.reset();

    // Another Session changes alone, and only to a model its connection offers enabled.
    onMain([&] {
        ProviderConnection edited = *store->connection(lab.id);
        edited.models = {{"m1", true}, {"m2", false}};
        // Saving changes the connection's version, so lab takes the saved copy for the comparison
        // further down.
        lab = store->save(edited, "");
    });
    // The connection knows m2 but has it switched off. The refusal leaves the Session without any
    // provider target.
    EXPECT_FALSE(selectFor(client("m2"), other.id));
    EXPECT_FALSE(stored(other.id).providerTarget);
    EXPECT_TRUE(selectFor(client("m1"), other.id));
    EXPECT_EQ(stored(other.id).providerTarget->configurationVersion, lab.version);
    // The other Session moved to a Client model while the companion's choice stayed Local, so the
    // two are independent.
    EXPECT_EQ(choiceOf(C::oska), localB());
}

TEST_F(WorkspaceCompanionModelTests, TurningPrivateModeOnMovesTheConversationToThePreferredLocalModel) {
    // The conversation has to be on a Client target first, or there would be nothing for Private
    // Mode to move.
    EXPECT_TRUE(select(client()));
    ASSERT_TRUE(storedConversation().providerTarget);

    // Nothing here calls apply: switching the mode must by itself replace both the stored choice
    // and the conversation's target, once the queued work has run.
    onMain([&] { model->setPrivateModeEnabled(true); });
    executor.runUntilIdle();
    const KORVELSession moved = storedConversation();
    EXPECT_FALSE(moved.providerTarget);
    EXPECT_EQ(moved.selectedModelID, "CM-a");
    EXPECT_EQ(moved.selectedModelRevision, "rev-1");
    EXPECT_EQ(choiceOf(C::oska), localA());
    EXPECT_TRUE(isApplied());
}

}  // namespace
}  // namespace korvel
