/*
 * Drives the companion model picker against a workspace built by the shared fixture, covering what
 * it offers, which notes it shows, and what picking or reconciling writes to the stored choice and
 * the conversation. Most reads and changes of the picker go through the main executor by onMain or
 * read, and queued work then needs executor.runUntilIdle before its effects can be checked. A
 * picker built without a character follows the current one, and one built with a character stays
 * with that one. Reconciliation is keyed, so the later tests count completed runs as well as
 * checking stored values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionModelPickerModel.h"
#include "Support/CompanionModelFixture.h"

namespace korvel {
namespace {

using C = CompanionCharacter;

class CompanionModelPickerModelTests : public ::testing::Test, public test::CompanionModelFixture {
public:
    void SetUp() override { makeCompanionWorkspace(); }
    void TearDown() override {
        // The picker is built from the workspace's model and companion, so it goes before they are
        // torn down.
        picker.reset();
        endCompanionWorkspace();
    }

    std::unique_ptr<CompanionModelPickerModel> picker;
    // Each call replaces the fixture's picker, so a reference from an earlier call dangles
    // afterwards.
    CompanionModelPickerModel& pickerFor(std::optional<C> character) {
        picker = std::make_unique<CompanionModelPickerModel>(*model, *companion, character);
        return *picker;
    }
    // Runs the work on the main executor and hands its result back by value, so an assertion
    // outside can use it.
    template <class F>
    auto read(F work) {
        return onMain([&] { return work(*picker); });
    }
};

TEST_F(CompanionModelPickerModelTests, PrivateModeWithNothingInstalledOffersNothingAndSaysHowToFixIt) {
    privateMode->enabled = true;
    localModels->installed.clear();
    localModels->preferred.reset();
    pickerFor(std::nullopt);
    // With no character given, the texts name the current one, shown to users as NYLA.
    onMain([&] {
        EXPECT_TRUE(picker->entries().empty());
        EXPECT_EQ(picker->selectedID(), std::nullopt);
        EXPECT_EQ(picker->placeholder(), "No Local model available");
        EXPECT_EQ(picker->help(), "Choose an installed Local model for NYLA");
        EXPECT_EQ(picker->issue(), "Install or enable a Local model in Settings \u2192 Models \u2192 Models to use Private Mode.");
        EXPECT_EQ(picker->unavailableNote(), std::nullopt);
    });
}

TEST_F(CompanionModelPickerModelTests, WithoutAChoiceThePickerAsksForOne) {
    pickerFor(C::korvel);
    onMain([&] {
        EXPECT_EQ(picker->effectiveCharacter(), C::korvel);
        EXPECT_FALSE(picker->isActiveCharacter());
        // Order matters in this comparison: Local models come first, then the saved Client models.
        const std::vector<CompanionModelPickerModel::Entry> expected{{localA().selectionID(), "Local \u00B7 Alpha"},
                                                                     {localB().selectionID(), "Local \u00B7 Bravo"},
                                                                     {client("m1").selectionID(), "Lab \u00B7 m1"},
                                                                     {client("m2").selectionID(), "Lab \u00B7 m2"}};
        EXPECT_EQ(picker->entries(), expected);
        EXPECT_EQ(picker->selectedID(), std::nullopt);
        EXPECT_EQ(picker->placeholder(), "Choose a model");
        EXPECT_EQ(picker->help(), "Choose an installed Local model or a saved Client model for KORVEL");
        EXPECT_EQ(picker->issue(),
                  "Choose a model in the Companion\u2019s Model and message options or Settings \u2192 Companions \u2192 Companion catalog.");
    });
}

TEST_F(CompanionModelPickerModelTests, AChoiceNoLongerOfferedIsNotedAsUnavailable) {
    struct Case {
        const char* name;
        CompanionModelChoice stored;
        std::function<void()> arrange;
        std::string note;
        std::string issue;
    };
    const std::vector<Case> cases{
        {"removed Local model", localB(), [&] { localModels->installed.erase("CM-b"); }, "Unavailable \u00B7 Local \u00B7 CM-b",
         "The selected companion model is not installed and enabled. Review Settings \u2192 Models."},
        {"Client model no longer offered", client("gone"), [] {}, "Unavailable \u00B7 Client \u00B7 gone",
         "The selected Client model or connection is unavailable. Review Settings \u2192 Client or choose a companion model."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case removes CM-b, so each round restores both models before storing its
        // choice.
        localModels->installed = {"CM-a", "CM-b"};
        storeChoice(c.stored);
        // The model is taken away after its choice was stored and before the picker is built, so
        // the picker starts with a choice it can no longer offer.
        c.arrange();
        pickerFor(std::nullopt);
        onMain([&] {
            // The selection still reports the stored choice instead of falling back to none; the
            // note tells the user it is gone.
            EXPECT_EQ(picker->selectedID(), c.stored.selectionID());
            EXPECT_EQ(picker->placeholder(), "Choose a model");
            EXPECT_EQ(picker->unavailableNote(), c.note);
            EXPECT_EQ(picker->issue(), c.issue);
        });
    }
}

TEST_F(CompanionModelPickerModelTests, DuringACallOnlyTheCurrentCharactersPickerIsBusy) {
    openCall();
    pickerFor(std::nullopt);
    // A second picker is needed beside the fixture's, because both must be asked during the same
    // call.
    CompanionModelPickerModel tarin(*model, *companion, C::tarin);
    onMain([&] {
        EXPECT_FALSE(picker->isEnabled());
        EXPECT_EQ(picker->busyNote(), "End the current call before changing its model.");
        EXPECT_TRUE(tarin.isEnabled());
        EXPECT_EQ(tarin.busyNote(), std::nullopt);
        EXPECT_TRUE(tarin.select(client().selectionID()));
    });
    EXPECT_EQ(choiceOf(C::tarin), client());
}

TEST_F(CompanionModelPickerModelTests, PickingStoresAndAppliesOrRefusesLeavingTheStoredChoice) {
    pickerFor(std::nullopt);
    EXPECT_TRUE(read([&](auto& p) { return p.select(localB().selectionID()); }));
    // The conversation's stored model is compared only after the queued work has drained.
    executor.runUntilIdle();
    EXPECT_EQ(choiceOf(C::oska), localB());
    EXPECT_EQ(storedConversation().selectedModelID, "CM-b");
    EXPECT_EQ(read([](auto& p) { return p.selectedID(); }), localB().selectionID());

    // The conversation cannot switch to the Client target now.
    onMain([&] { model->exclusiveSessionMutations.modify([&](auto& ids) { ids.insert(conversation.id); }); });
    EXPECT_FALSE(read([&](auto& p) { return p.select(client().selectionID()); }));
    EXPECT_EQ(choiceOf(C::oska), localB());
    // The identifier is well formed but names a model that is not on offer, so the pick is
    // refused.
    EXPECT_FALSE(read([](auto& p) { return p.select("local:4:CM-z:rev-1"); }));
}

TEST_F(CompanionModelPickerModelTests, TheReconciliationRunsWhenShownAndAgainForEachNewKey) {
    // Starting from a Client choice gives the reconciliation something to replace once Private
    // Mode is on.
    EXPECT_TRUE(select(client()));
    ASSERT_TRUE(storedConversation().providerTarget);
    privateMode->enabled = true;
    pickerFor(std::nullopt);
    EXPECT_EQ(read([](auto& p) { return p.reconciliationKey(); }), "true-true-CM-a-rev-1");
    onMain([&] {
        picker->show();
        // The run waits for a later turn of the main executor.
        EXPECT_EQ(picker->completedReconciliations(), 0u);
    });
    executor.runUntilIdle();
    EXPECT_EQ(read([](auto& p) { return p.completedReconciliations(); }), 1u);
    // Private Mode rules out the Client choice, so the run puts the preferred Local model in its
    // place, both in the character's choice and in the conversation, whose provider target is
    // cleared.
    EXPECT_EQ(choiceOf(C::oska), localA());
    EXPECT_FALSE(storedConversation().providerTarget);
    EXPECT_EQ(storedConversation().selectedModelID, "CM-a");

    // The same key runs nothing again; two new keys in one turn leave one run.
    onMain([&] { picker->show(); });
    executor.runUntilIdle();
    EXPECT_EQ(read([](auto& p) { return p.completedReconciliations(); }), 1u);
    // Both calls to show happen before the executor can take up a run, so the second key replaces
    // the first one's pending run and the count rises by one, from 1 to 2.
    onMain([&] {
        privateMode->enabled = false;
        picker->show();
        privateMode->enabled = true;
        localModels->preferred = bravo;
        picker->show();
    });
    executor.runUntilIdle();
    EXPECT_EQ(read([](auto& p) { return p.completedReconciliations(); }), 2u);

    // A factory reset closes the gate: the run writes nothing.
    storeChoice(client(), C::tarin);
    onMain([&] {
        // The reset closes the gate, which is part of the key, so this show counts as a new key
        // and a run still completes. That is why the count reaches 3 although the Client choice
        // survives.
        model->isFactoryResetInProgress.set(true);
        picker->show();
    });
    executor.runUntilIdle();
    EXPECT_EQ(read([](auto& p) { return p.completedReconciliations(); }), 3u);
    EXPECT_EQ(choiceOf(C::tarin), client());

    // Hidden before its turn, the run never happens.
    onMain([&] {
        // Reopening the gate changes the key again, so a run would be due if hide did not withdraw
        // it first.
        model->isFactoryResetInProgress.set(false);
        picker->show();
        picker->hide();
    });
    executor.runUntilIdle();
    EXPECT_EQ(read([](auto& p) { return p.completedReconciliations(); }), 3u);
    EXPECT_EQ(choiceOf(C::tarin), client());
}

TEST_F(CompanionModelPickerModelTests, TheKeyNamesTheGatePrivateModeAndThePreferredModel) {
    pickerFor(std::nullopt);
    // The parts are, in order, whether reconciling is allowed, whether Private Mode is on, and the
    // preferred model's id and revision. A missing model gives "none" for both of the last two.
    EXPECT_EQ(read([](auto& p) { return p.reconciliationKey(); }), "true-false-CM-a-rev-1");
    privateMode->enabled = true;
    localModels->preferred.reset();
    onMain([&] { model->didLoadSessionStoreSuccessfully.set(false); });
    EXPECT_EQ(read([](auto& p) { return p.reconciliationKey(); }), "false-true-none-none");
    // Without a conversation the workspace's gate decides.
    companion->conversation.reset();
    EXPECT_EQ(read([](auto& p) { return p.canReconcileSelection(); }), false);
    onMain([&] { model->didLoadSessionStoreSuccessfully.set(true); });
    EXPECT_EQ(read([](auto& p) { return p.canReconcileSelection(); }), true);
}

}  // namespace
}  // namespace korvel
