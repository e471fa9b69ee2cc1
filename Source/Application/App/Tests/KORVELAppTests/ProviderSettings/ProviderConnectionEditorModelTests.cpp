/*
 * Drives a ProviderConnectionEditorModel through its own calls and checks the draft, status text,
 * key display and stored connections that result. The fixture builds the editor over a connection
 * store in a temporary folder, an in-memory credential store and a scripted client; a test opens
 * an editor, acts on it inside a job on the test executor, runs the executor on and looks again.
 * Several tests start an operation, disturb it, let it end late and check that its result is
 * dropped, using the operation ID to tell one operation from the next. The last test needs no
 * editor and checks the summary text made from a capability record and a connection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/ProviderSettings/ProviderCapabilitySummaryText.h"
#include "Application/ProviderSettings/ProviderConnectionEditorModel.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/PrivateModeError.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/ProviderURLError.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/Driving.h"
#include "Support/ProviderConnectionDrafts.h"
#include "Support/ScriptedProviderClient.h"

namespace korvel {
namespace {

using test::draftConnection;
using test::NotifyingPrivateMode;

namespace fs = std::filesystem;
using Editor = ProviderConnectionEditorModel;
using Mode = Editor::KeyDisplay::Mode;

// Written out as a literal, so a changed wording in the application fails the comparisons made
// with it.
const std::string privateModeText = "Private Mode is on. Provider requests are disabled.";

// An editor on a test executor over a saved store (which lives on the test thread), with an
// operation the test holds open and decides.
class ProviderConnectionEditorModelTests : public ::testing::Test {
public:
    // Members are destroyed in reverse order, so the folder and both executors outlast the store,
    // and the store, private mode, gate and client outlast the editor that was built on them.
    test::TemporaryFolder folder;
    OwningThreadExecutor thread;
    TestExecutor executor;
    std::shared_ptr<ProviderCredentialMemoryStore> items = std::make_shared<ProviderCredentialMemoryStore>();
    // Built from the folder, thread and items members, so it has to stay below them: members are
    // initialised in the order they are declared.
    StoredProviderConnectionStore store{thread, folder / "Client" / "Connections.json", items};
    NotifyingPrivateMode privateMode;
    // The fixture does not tie this gate to privateMode. Tests switch privateMode to let the
    // editor hear of a change, and this gate to have a probe refused at its start.
    std::shared_ptr<ProviderPrivacyGate> gate = std::make_shared<ProviderPrivacyGate>(false);
    // The factory lambda in open hands out this one object, so its script can be changed after an
    // editor exists, and its recorded calls add up within a test.
    std::shared_ptr<test::ScriptedProviderClient> client = std::make_shared<test::ScriptedProviderClient>();
    std::unique_ptr<Editor> editor;
    // Raised by the close callback given in open and never reset, so a test that opens several
    // editors reads a running total.
    int closes = 0;

    // Runs work as a job on the executor and returns its result by value, since plain auto drops
    // references. A failed ASSERT inside work leaves the lambda, not the test body, so the lines
    // after the call still run.
    template <class F>
    auto on(F work) {
        return test::runAsJob(executor, std::move(work));
    }

    // The editor is destroyed inside a job, like the rest of its use. Left to the member
    // destructors, it would go after this body, outside any job. It is null if the test never
    // opened one.
    ~ProviderConnectionEditorModelTests() override {
        if (editor) on([&] { editor.reset(); });
    }
    // Replaces an editor opened earlier. The new one is built first and the assignment then
    // destroys the old one, so for a moment both exist over the same store and private mode. The
    // returned reference is good until the next open.
    Editor& open(ProviderConnection connection) {
        on([&] {
            editor = std::make_unique<Editor>(executor, store, privateMode, std::move(connection), [this] { ++closes; },
                                              [this] { return client; }, gate);
        });
        return *editor;
    }

    // Starts an operation that ends when `result` is decided, writing the value to `testReply`.
    void hold(OneShot<std::string> result) {
        on([&] {
            editor->runOperation(
                [result](UUID) -> Task<Editor::Apply> {
                    // The coroutine takes the shot as a parameter, which is copied into its frame.
                    // As a capture it would live in the lambda object, which may be gone by the
                    // time the coroutine resumes.
                    return [](OneShot<std::string> shot) -> Task<Editor::Apply> {
                        std::string reply = co_await shot;
                        // The whole effect on the editor sits in this returned function, which
                        // receives the editor as an argument. If it is not called, the reply
                        // leaves no trace.
                        co_return [reply](Editor& e) { e.testReply.set(reply); };
                    }(result);
                },
                [](Editor& e, std::exception_ptr) { e.status.set("failed"); });
        });
    }
};

TEST_F(ProviderConnectionEditorModelTests, StartValuesFollowTheConnection) {
    struct Case {
        std::optional<bool> flag;
        std::int64_t maximum;
        std::string text;
    };
    // The flag decides first, and without it the number does: 1024 with no flag gives an empty
    // text, while 4096 with no flag gives "4096". With the flag true even 1024 is shown; with it
    // false the text is empty.
    for (const Case& c : std::vector<Case>{{std::nullopt, 1024, ""}, {std::nullopt, 4096, "4096"}, {true, 1024, "1024"}, {false, 1024, ""}}) {
        ProviderConnection connection = draftConnection("A");
        connection.hasExplicitOutputTokenLimit = c.flag;
        connection.maximumOutputTokens = c.maximum;
        EXPECT_EQ(Editor::outputTokenLimitTextFor(connection), c.text) << c.maximum;
    }

    // The test model starts as the default model when there is one, here m2, otherwise as m1 from
    // the helper's list, and as an empty ID for a connection built from nothing.
    ProviderConnection withDefault = draftConnection("A");
    withDefault.defaultModelID = "m2";
    open(withDefault);
    on([&] { EXPECT_EQ(editor->selectedTestModel(), "m2"); });
    open(draftConnection("A"));
    on([&] { EXPECT_EQ(editor->selectedTestModel(), "m1"); });
    open(ProviderConnection());
    on([&] {
        EXPECT_EQ(editor->selectedTestModel(), "");
        EXPECT_EQ(editor->draft().name, "New connection");
        EXPECT_FALSE(editor->draft().enabled);
        EXPECT_EQ(editor->outputTokenLimitText(), "");
        EXPECT_EQ(editor->tab(), Editor::connectionTab);
        EXPECT_FALSE(editor->busy());
    });
}

TEST_F(ProviderConnectionEditorModelTests, TheOutputLimitTakesOnlyPositiveWholeNumbersOfDigits) {
    // Zero of any length, signs, exponents, separators, fractions and the non-ASCII digit U+0663
    // are refused. 9223372036854775808 is one more than a signed 64-bit integer holds, so it must
    // be refused as an overflow and not wrap to a negative limit.
    for (const char* refused : {"", "0", "000", "-5", "+5", "1e3", "1 000", "1,000", "1.5", "\u0663", "9223372036854775808", "99999999999999999999"}) {
        EXPECT_EQ(Editor::positiveOutputTokenLimit(refused), std::nullopt) << refused;
    }
    // Leading zeros are dropped and the rest is read as decimal: "0042" is 42, not the 34 an octal
    // reading would give. The next line is the largest value that still fits.
    EXPECT_EQ(Editor::positiveOutputTokenLimit("0042"), 42);
    EXPECT_EQ(Editor::positiveOutputTokenLimit("9223372036854775807"), 9223372036854775807);

    open(draftConnection("A"));
    on([&] {
        // The setter ignores spaces around the number, so " 512 " becomes 512. It also marks the
        // limit as explicit and settles which request parameter carries it.
        editor->setOutputTokenLimitText(" 512 ");
        EXPECT_FALSE(editor->outputTokenLimitIsInvalid());
        EXPECT_EQ(editor->draft().maximumOutputTokens, 512);
        EXPECT_EQ(editor->draft().hasExplicitOutputTokenLimit, true);
        EXPECT_EQ(editor->draft().outputTokenField, "max_completion_tokens");

        // An invalid text leaves the draft as it was.
        editor->setOutputTokenLimitText("1.5");
        EXPECT_TRUE(editor->outputTokenLimitIsInvalid());
        // Text and draft part ways here: the field still shows what was typed, while the draft
        // holds the last valid number.
        EXPECT_EQ(editor->outputTokenLimitText(), "1.5");
        EXPECT_EQ(editor->draft().maximumOutputTokens, 512);

        // A parameter chosen while a limit is set survives a new number.
        editor->editDraft([](ProviderConnection& c) { c.outputTokenField = "max_tokens"; });
        editor->setOutputTokenLimitText("600");
        EXPECT_EQ(editor->draft().outputTokenField, "max_tokens");
        EXPECT_EQ(editor->draft().maximumOutputTokens, 600);

        // Clearing returns to the provider's default.
        editor->setOutputTokenLimitText("");
        // The number returns to 1024 and the flag to false, which together count as no limit. The
        // max_tokens choice made above is dropped as well.
        EXPECT_EQ(editor->draft().maximumOutputTokens, 1024);
        EXPECT_EQ(editor->draft().hasExplicitOutputTokenLimit, false);
        EXPECT_EQ(editor->draft().outputTokenField, "max_completion_tokens");
        EXPECT_FALSE(editor->draft().hasOutputTokenLimit());
    });

    // Here the limit comes with the connection instead of being typed, so it is in force before
    // the first call of setOutputTokenLimitText.
    ProviderConnection old = draftConnection("Old");
    old.maximumOutputTokens = 4096;
    old.outputTokenField = "max_tokens";
    open(old);
    on([&] {
        EXPECT_EQ(editor->outputTokenLimitText(), "4096");
        EXPECT_TRUE(editor->draft().hasOutputTokenLimit());
        // A limit already in force keeps its parameter.
        editor->setOutputTokenLimitText("8192");
        EXPECT_EQ(editor->draft().outputTokenField, "max_tokens");
    });
}

TEST_F(ProviderConnectionEditorModelTests, SaveValidatesThenStoresTheDraftAndTheKeyAndCloses) {
    // With its one model disabled and a limit of 0, the draft has two reasons to be refused. The
    // limit is reported first; once it is cleared, the missing enabled model is. Neither attempt
    // may write to the store.
    open(draftConnection("A", {{"m1", false}}));
    on([&] {
        editor->setOutputTokenLimitText("0");
        editor->save();
        EXPECT_EQ(editor->status(), Editor::invalidLimitSaveText);
        editor->setOutputTokenLimitText("");
        editor->save();
        EXPECT_EQ(editor->status(), Editor::noEnabledModelText);
        EXPECT_TRUE(store.connections().empty());

        // Disabled, it saves; the typed key is stored and wiped, then the sheet closes.
        editor->editDraft([](ProviderConnection& c) { c.enabled = false; });
        editor->setKey("sk-first");
        editor->save();
        EXPECT_EQ(editor->key(), "");
    });
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(store.connections().size(), 1u);
    EXPECT_EQ(store.credential(store.connections()[0], ""), "sk-first");

    // The store's refusal shows and keeps the sheet and the key.
    for (int index = 1; index < 32; ++index) (void)store.save(draftConnection("C" + std::to_string(index)), "k");
    // The loop added 31 connections to the one already saved, which makes 32, so saving this one
    // would be the 33rd.
    open(draftConnection("Extra"));
    on([&] {
        editor->setKey("sk-extra");
        editor->save();
        EXPECT_EQ(editor->status(), "A maximum of 32 provider connections is supported.");
        EXPECT_EQ(editor->key(), "sk-extra");
    });
    EXPECT_EQ(closes, 1);
    // One key for each of the 32 saved connections. A 33rd item would mean that the refused save
    // had left its key behind.
    EXPECT_EQ(items->items.size(), 32u);

    // Busy refuses Save; Cancel always closes and stores nothing.
    hold(OneShot<std::string>());
    // Nothing decides the shot passed to hold, so the operation is still running when cancel is
    // called.
    on([&] {
        EXPECT_FALSE(editor->canSave());
        editor->cancel();
        // The fixture's close callback merely counts, so the editor still exists after cancel and
        // its operation can be examined.
        EXPECT_TRUE(editor->operation()->isCancelled());
    });
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(store.connections().size(), 32u);
}

TEST_F(ProviderConnectionEditorModelTests, EditsOfTheSettingsOrKeyVoidTheOperationAndOthersDoNot) {
    // Gives the cases something to lose: a last test whose fingerprint matches the settings, and a
    // capability record on the first model. Without them the checks for what an edit keeps would
    // prove nothing.
    ProviderConnection tested = draftConnection("A");
    tested.lastTest = ProviderTestResult{tested.fingerprint(), "m1", Date{1}, 0.5, true};
    tested.models[0].capabilities = ProviderCapabilities{};
    struct Case {
        const char* name;
        std::function<void(Editor&)> edit;
        // True if the edit ends the running operation, which shows as busy turning false and the
        // operation ID changing.
        bool voids;
        bool clearsTest;
        bool clearsCapabilities;
    };
    // The first three edits void the operation and the last test, and the key also takes the
    // capability records. The metadata path and discovery flag void the operation but keep both.
    // Name, tab and model choice leave the operation running. A base URL edit keeps the records in
    // place; the last test in the file shows how a record bound to another address is presented.
    const std::vector<Case> cases = {
        {"base URL", [](Editor& e) { e.editDraft([](ProviderConnection& c) { c.baseURL += "/x"; }); }, true, true, false},
        {"timeout", [](Editor& e) { e.editDraft([](ProviderConnection& c) { c.timeoutSeconds = 30; }); }, true, true, false},
        {"key", [](Editor& e) { e.setKey("s"); }, true, true, true},
        {"metadata path", [](Editor& e) { e.setCapabilityMetadataPath("caps"); }, true, false, false},
        {"discovery flag", [](Editor& e) { e.setAutomaticCapabilityDiscovery(false); }, true, false, false},
        {"rename", [](Editor& e) { e.editDraft([](ProviderConnection& c) { c.name = "B"; }); }, false, false, false},
        {"tab", [](Editor& e) { e.setTab(Editor::modelsTab); }, false, false, false},
        {"model choice", [](Editor& e) { e.editDraft([](ProviderConnection& c) { c.models[1].enabled = false; }); }, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(tested);
        // A new shot for each case, because the previous one has already been decided.
        OneShot<std::string> result;
        hold(result);
        on([&] {
            // Set by hand, as no discovery runs here, so that the check below can tell a cleared
            // summary from one that was never there.
            editor->discoverySummary.set("summary");
            // Read after hold, so it is the ID of the operation now running.
            const UUID before = editor->operationID();
            EXPECT_TRUE(editor->busy());
            c.edit(*editor);
            EXPECT_EQ(editor->busy(), !c.voids);
            EXPECT_EQ(editor->operationID() != before, c.voids);
            EXPECT_EQ(editor->draft().lastTest.has_value(), !c.clearsTest);
            EXPECT_EQ(editor->draft().models[0].capabilities.has_value(), !c.clearsCapabilities);
            // The summary goes together with the capabilities when the key changes, and goes alone
            // when the metadata path changes.
            EXPECT_EQ(editor->discoverySummary().empty(), c.clearsCapabilities || std::string(c.name) == "metadata path");
        });
        result.succeed("late");
        executor.runUntilIdle();
        on([&] {
            // A voided operation's late result changes nothing; a live one lands.
            EXPECT_EQ(editor->testReply(), c.voids ? "" : "late");
            EXPECT_FALSE(editor->busy());
        });
    }

    // A failure of a voided operation is dropped as well; a live one is shown.
    open(draftConnection("A"));
    OneShot<std::string> failing;
    hold(failing);
    on([&] { editor->stopTest(); });
    // The failure handler given in hold would write "failed". The status staying at the stopped
    // text shows that the handler did not run.
    failing.fail(std::make_exception_ptr(std::runtime_error("x")));
    executor.runUntilIdle();
    on([&] {
        EXPECT_EQ(editor->status(), Editor::stoppedText);
        EXPECT_FALSE(editor->busy());
    });
    // The same editor accepts a new operation after a stop, and this time the failure reaches the
    // handler.
    OneShot<std::string> live;
    hold(live);
    live.fail(std::make_exception_ptr(std::runtime_error("x")));
    executor.runUntilIdle();
    on([&] { EXPECT_EQ(editor->status(), "failed"); });
}

TEST_F(ProviderConnectionEditorModelTests, PrivateModeSwitchingOnVoidsTheOperationAndSaysSo) {
    open(draftConnection("A"));
    // No operation is running yet; the switch has to set the status even so.
    on([&] { privateMode.setEnabled(true); });
    on([&] { EXPECT_EQ(editor->status(), privateModeText); });
    on([&] {
        // The status is cleared after switching off and read in a later job, so a notice that
        // wrote the text again would be noticed.
        privateMode.setEnabled(false);
        editor->status.set("");
    });
    on([&] { EXPECT_EQ(editor->status(), ""); });
    OneShot<std::string> result;
    hold(result);
    on([&] {
        // Checked in the same job as the switch: the operation must be void and the text in place
        // at once, without another turn of the executor.
        privateMode.setEnabled(true);
        EXPECT_FALSE(editor->busy());
        EXPECT_EQ(editor->status(), privateModeText);
    });
    result.succeed("late");
    executor.runUntilIdle();
    on([&] { EXPECT_EQ(editor->testReply(), ""); });
}

TEST_F(ProviderConnectionEditorModelTests, TheKeyGroupFollowsTheSavedKeyThatAppliesToTheDraft) {
    // The editor opens the connection as the store returned it, with its key already stored, so
    // the key group has a saved key to refer to.
    const ProviderConnection saved = store.save(draftConnection("A"), "sk-saved");
    open(saved);
    on([&] {
        Editor::KeyDisplay shown = editor->keyDisplay();
        EXPECT_EQ(shown.mode, Mode::secureField);
        EXPECT_EQ(shown.placeholder, "***");
        EXPECT_EQ(shown.note, Editor::keepSavedKeyNote);
        EXPECT_TRUE(shown.eyeEnabled);

        // Another address: the saved key no longer applies, until the address comes back.
        editor->editDraft([](ProviderConnection& c) { c.baseURL = "https://other.example.com/v1"; });
        shown = editor->keyDisplay();
        EXPECT_EQ(shown.placeholder, "Enter API key");
        EXPECT_EQ(shown.note, "");
        EXPECT_FALSE(shown.eyeEnabled);
        editor->editDraft([&](ProviderConnection& c) { c.baseURL = saved.baseURL; });
        EXPECT_EQ(editor->keyDisplay().placeholder, "***");

        // Revealed: the saved key replaces the field; a tab switch or an inactive window hides it.
        editor->toggleKeyVisibility();
        shown = editor->keyDisplay();
        EXPECT_EQ(shown.mode, Mode::revealedSavedKey);
        EXPECT_EQ(shown.revealedKey, "sk-saved");
        EXPECT_EQ(shown.note, Editor::revealedKeyNote);
        EXPECT_TRUE(shown.showsInClear);
        editor->setTab(Editor::testTab);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);
        editor->toggleKeyVisibility();
        editor->setAppearsActive(false);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);
        // Becoming active again does not bring the revealed key back; that takes another toggle.
        editor->setAppearsActive(true);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);

        // A typed key is shown in clear on request, never while inactive.
        editor->setKey("sk-typed");
        // With a typed key present the toggle shows that key in the field and not the saved one.
        editor->toggleKeyVisibility();
        EXPECT_EQ(editor->keyDisplay().mode, Mode::typedKeyInClear);
        editor->setAppearsActive(false);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);
        editor->setAppearsActive(true);
        // Emptying the field also ends the reveal of the replacement key.
        editor->setKey("");
        EXPECT_FALSE(editor->revealsReplacementKey());

        // A failed read is marked for the saved connection.
        items->failRead = true;
        editor->toggleKeyVisibility();
        EXPECT_TRUE(editor->keyDisplay().readFailed);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);

        // The metadata path keeps its spaces; an empty one is absent.
        editor->setCapabilityMetadataPath(" caps ");
        EXPECT_EQ(editor->draft().capabilityMetadataPath, " caps ");
        editor->setCapabilityMetadataPath("");
        EXPECT_EQ(editor->draft().capabilityMetadataPath, std::nullopt);
        EXPECT_TRUE(editor->automaticCapabilityDiscovery());
        editor->setAutomaticCapabilityDiscovery(true);
        EXPECT_EQ(editor->draft().automaticCapabilityDiscovery, true);

        // The sheet going away wipes the typed key and hides everything.
        editor->setKey("sk-again");
        editor->disappear();
        EXPECT_EQ(editor->key(), "");
    });
}

// Builds a draft that uses no authentication, so the discovery, probe and manual model tests need
// not set up a key.
ProviderConnection noAuthentication(std::vector<ProviderModelChoice> models) {
    ProviderConnection connection = draftConnection("Open", std::move(models));
    connection.authentication = ProviderConnection::Authentication::none;
    return connection;
}

TEST_F(ProviderConnectionEditorModelTests, DiscoveryTakesTheCapabilityPathUnlessSwitchedOffAndMergesIntoTheDraft) {
    ProviderCapabilities declared;
    declared.modelID = "m2";
    ProviderModelChoice kept{"m1", true, ProviderImageInputMode::disabled, true};
    kept.capabilities = ProviderCapabilities{};
    ProviderModelChoice manual{"mine", true};
    // Covers three kinds of entry: m1 will be found again and carries choices to keep, m3 is
    // disabled and will not be found, and "mine" is enabled and will not be found either.
    open(noAuthentication({kept, {"m3", false}, manual}));
    // Emptied so that the selection made by discovery can be seen.
    on([&] { editor->selectedTestModel.set(""); });
    // m2 is reported twice but may be added once: three models in the draft and one new one make
    // the four expected below.
    client->discovered = ProviderDiscoveryResult{{"m1", "m2", "m2"}, {{"m2", declared}}, "Found 2 models."};
    on([&] { editor->discover(false); });
    executor.runUntilIdle();
    ASSERT_EQ(client->discoveryCalls().size(), 1u);
    EXPECT_TRUE(client->discoveryCalls()[0].capabilities);
    EXPECT_TRUE(client->discoveryCalls()[0].includeDetails);
    // The selected test model comes first, empty here, followed by the enabled models. The
    // disabled m3 is not passed on.
    EXPECT_EQ(client->discoveryCalls()[0].preferredModelIDs, (std::vector<std::string>{"", "m1", "mine"}));
    on([&] {
        const auto& models = editor->draft().models;
        ASSERT_EQ(models.size(), 4u);
        // Existing entries keep their place and the user's choices. Those absent from the result
        // stay in the draft with listed set to false, and the new m2 goes to the end, disabled
        // until someone chooses it.
        EXPECT_EQ(models[0].id, "m1");
        EXPECT_TRUE(models[0].enabled);
        EXPECT_TRUE(models[0].favourite);
        EXPECT_EQ(models[0].imageInputMode, ProviderImageInputMode::disabled);
        EXPECT_EQ(models[0].listed, true);
        EXPECT_EQ(models[0].capabilities, std::nullopt);  // no record in the result
        EXPECT_EQ(models[1].listed, false);
        EXPECT_EQ(models[2].id, "mine");
        EXPECT_EQ(models[2].listed, false);
        EXPECT_EQ(models[3].id, "m2");
        EXPECT_FALSE(models[3].enabled);
        EXPECT_EQ(models[3].capabilities, declared);
        EXPECT_TRUE(editor->draft().modelsFetchedAt.has_value());
        EXPECT_EQ(editor->discoverySummary(), "Found 2 models.");
        EXPECT_EQ(editor->status(), "Found 2 models.");
        // The empty selection is filled with m1, the one entry that is both enabled and listed by
        // this result.
        EXPECT_EQ(editor->selectedTestModel(), "m1");
        EXPECT_EQ(editor->tab(), Editor::modelsTab);
        EXPECT_FALSE(editor->busy());
    });

    // Switched off: the list only, capabilities and summary left alone; zero IDs unlist everything.
    on([&] {
        editor->setAutomaticCapabilityDiscovery(false);
        // Selection and tab are put back, because the first run changed both and the second run's
        // effect could not be seen otherwise.
        editor->selectedTestModel.set("");
        editor->setTab(Editor::connectionTab);
    });
    client->listedModels = {};
    on([&] { editor->discover(false); });
    executor.runUntilIdle();
    ASSERT_EQ(client->discoveryCalls().size(), 2u);
    EXPECT_FALSE(client->discoveryCalls()[1].capabilities);
    on([&] {
        EXPECT_EQ(editor->status(), "Retrieved 0 model IDs. Choose models on the Models tab; generation has not been tested.");
        for (const auto& model : editor->draft().models) EXPECT_EQ(model.listed, false) << model.id;
        EXPECT_EQ(editor->draft().models[3].capabilities, declared);
        EXPECT_EQ(editor->discoverySummary(), "Found 2 models.");
        // With no ID retrieved the empty selection stays empty, unlike in the first run, although
        // the tab still changes.
        EXPECT_EQ(editor->selectedTestModel(), "");
        EXPECT_EQ(editor->tab(), Editor::modelsTab);
        // Forced, it runs capability discovery anyway.
        editor->discover(true);
    });
    executor.runUntilIdle();
    EXPECT_TRUE(client->discoveryCalls()[2].capabilities);
}

TEST_F(ProviderConnectionEditorModelTests, AStoppedOrSupersededOperationLeavesTheDraftAlone) {
    open(noAuthentication({{"m1", true}}));
    OneShot<bool> release;
    client->discoveryHold = release;
    // Had this result been merged, the draft would hold a second model, which the count after the
    // release would reveal.
    client->discovered.modelIDs = {"new"};
    on([&] {
        editor->discover(false);
        EXPECT_EQ(editor->status(), Editor::retrievingText);
        EXPECT_TRUE(editor->busy());
        editor->stopTest();
        EXPECT_FALSE(editor->busy());
        EXPECT_EQ(editor->status(), Editor::stoppedText);
    });
    // The client finishes after the stop. One model, no fetch time and an unchanged tab show that
    // none of the result was applied.
    release.succeed(true);
    executor.runUntilIdle();
    on([&] {
        EXPECT_EQ(editor->draft().models.size(), 1u);
        EXPECT_EQ(editor->draft().modelsFetchedAt, std::nullopt);
        EXPECT_EQ(editor->tab(), Editor::connectionTab);
    });

    // A discovery started while a probe streams drops the probe's later pieces and its result.
    client->discoveryHold.reset();
    // The 50 ms delay on the second piece leaves several steps of 10 ms in which the reply is "RE"
    // alone, and the discovery starts in that gap.
    client->script = {{{std::chrono::milliseconds(10), "RE"}, {std::chrono::milliseconds(50), "ADY"}}, std::chrono::milliseconds(10),
                      ProviderGenerationOutcome{true, "m1", 1, 1, "stop"}, nullptr, {}};
    on([&] { editor->probe(); });
    // The condition moves the clock itself, 10 ms per check, and so stops as soon as the first
    // piece has landed.
    test::driveUntil(executor, [&] {
        executor.advance(std::chrono::milliseconds(10));
        return on([&] { return editor->testReply() == "RE"; });
    });
    on([&] { editor->discover(false); });
    // Twenty steps of 10 ms make 200 ms, well past the 70 ms that the script's delays add up to,
    // so a probe still alive would have delivered its rest by now.
    for (int step = 0; step < 20; ++step) {
        executor.advance(std::chrono::milliseconds(10));
        executor.runUntilIdle();
    }
    on([&] {
        EXPECT_EQ(editor->testReply(), "RE");
        EXPECT_EQ(editor->draft().lastTest, std::nullopt);
        EXPECT_NE(editor->status(), Editor::testPassedText);
        // m1 and "new": the discovery that took over did merge its result, while the probe's was
        // dropped.
        EXPECT_EQ(editor->draft().models.size(), 2u);
    });
    // The superseded probe is also cancelled at the client, under the request ID it was started
    // with, and not merely ignored by the editor.
    ASSERT_EQ(client->calls().size(), 1u);
    ASSERT_EQ(client->cancelled().size(), 1u);
    EXPECT_EQ(client->cancelled()[0], client->calls()[0].requestID);
}

TEST_F(ProviderConnectionEditorModelTests, AProbeSendsTheTestPromptAndRecordsTheResult) {
    open(noAuthentication({{"m1", true}}));
    client->script = {{{{}, "READY"}}, {}, ProviderGenerationOutcome{true, "m1", 1, 1, "stop"}, nullptr, {}};
    on([&] {
        // An old reply is put in place to show that a started probe clears it at once.
        editor->testReply.set("old");
        editor->probe();
        EXPECT_EQ(editor->status(), Editor::testingText);
        EXPECT_EQ(editor->testReply(), "");
    });
    test::driveUntil(executor, [&] { return on([&] { return !editor->busy(); }); });
    ASSERT_EQ(client->calls().size(), 1u);
    const auto call = client->calls()[0];
    EXPECT_EQ(call.prompt, "Reply with the word READY.");
    EXPECT_EQ(call.maximumOutputTokens, 16);
    EXPECT_EQ(call.modelID, "m1");
    EXPECT_EQ(call.companionInstructions, std::nullopt);
    on([&] {
        // The request carries the operation ID, and a normal finish leaves that ID unchanged.
        EXPECT_EQ(call.requestID, editor->operationID());
        EXPECT_EQ(editor->testReply(), "READY");
        EXPECT_EQ(editor->status(), Editor::testPassedText);
        ASSERT_TRUE(editor->draft().lastTest);
        EXPECT_EQ(editor->draft().lastTest->modelID, "m1");
        EXPECT_TRUE(editor->draft().lastTest->streaming);
        // No setting has been edited since the probe, so its result still counts as valid for the
        // draft.
        EXPECT_EQ(editor->draft().validTest(), editor->draft().lastTest);
    });

    // Refused at the start: the reply stays and nothing is busy.
    gate->setEnabled(true);
    // Private mode is on at the gate alone and privateMode sends no notice, so the status comes
    // from the probe's own refusal.
    on([&] {
        editor->probe();
        EXPECT_EQ(editor->status(), privateModeText);
        EXPECT_EQ(editor->testReply(), "READY");
        EXPECT_FALSE(editor->busy());
    });
    // Still the one earlier call: the refusal comes before the client is asked.
    EXPECT_EQ(client->calls().size(), 1u);

    // The shown reply keeps its first 4096 grapheme clusters.
    on([&] {
        editor->testReply.set("");
        std::string accents;
        // An "e" followed by the combining accent U+0301 is one cluster of 1 + 2 = 3 bytes. Of the
        // 5000 clusters 4096 stay, which is 12288 bytes; a limit counted in bytes or code points
        // would cut earlier.
        for (int index = 0; index < 5000; ++index) accents += "e\u0301";
        editor->appendReply(accents);
        EXPECT_EQ(editor->testReply().size(), 4096u * 3);
        // The reply is already full, so a further piece adds nothing.
        editor->appendReply("more");
        EXPECT_EQ(editor->testReply().size(), 4096u * 3);
    });
}

TEST_F(ProviderConnectionEditorModelTests, FailuresReadAsSafeSentences) {
    const std::string generic(Editor::genericFailureText);
    const std::string stopped(Editor::stoppedText);
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    // A cancellation reads as stopped whether it arrives as CancellationError or as a URL error
    // with that code. A timeout and an unknown exception get the generic sentence, so the "secret
    // detail" in the last message must not appear. An HTTP error keeps its own description.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(PrivateModeError(PrivateModeError::Case::localModelsOnly)), privateModeText},
        {std::make_exception_ptr(CancellationError()), stopped},
        {std::make_exception_ptr(ProviderURLError(ProviderURLError::Code::cancelled)), stopped},
        {std::make_exception_ptr(ProviderURLError(ProviderURLError::Code::timedOut)), generic},
        {std::make_exception_ptr(ProviderClientError::http(429)), ProviderClientError::http(429).description()},
        {std::make_exception_ptr(std::runtime_error("curl said: secret detail")), generic},
    };
    for (const Case& c : cases) EXPECT_EQ(Editor::safeError(c.error), c.text) << c.text;
}

TEST_F(ProviderConnectionEditorModelTests, ManualModelsAreTrimmedBoundedAndNew) {
    open(noAuthentication({{"m1", true}}));
    struct Case {
        std::string typed;
        std::optional<std::string> added;
    };
    // 512 characters are accepted and 513 refused. Outer spaces are removed, so "  m9  " is added
    // as "m9" and a blank entry counts as empty. Markup is kept as typed, and m1 is refused
    // because the draft has it already.
    const std::vector<Case> cases = {
        {std::string(512, 'a'), std::string(512, 'a')}, {std::string(513, 'b'), std::nullopt}, {"<b>m</b>", "<b>m</b>"},
        {"  m9  ", "m9"},                               {"   ", std::nullopt},                  {"m1", std::nullopt},
    };
    for (const Case& c : cases) {
        on([&] {
            editor->status.set("");
            // The draft carries over from case to case, so the size is taken just before each
            // attempt.
            const std::size_t before = editor->draft().models.size();
            editor->manualModel.set(c.typed);
            editor->addManualModel();
            if (c.added) {
                ASSERT_EQ(editor->draft().models.size(), before + 1) << c.typed;
                EXPECT_EQ(editor->draft().models.back().id, *c.added);
                EXPECT_TRUE(editor->draft().models.back().enabled);
                // No value at all, neither true nor false: a model typed by hand has not yet been
                // compared with a provider's list. The discovery test above shows such an entry
                // becoming false.
                EXPECT_EQ(editor->draft().models.back().listed, std::nullopt);
                EXPECT_EQ(editor->selectedTestModel(), *c.added);
                EXPECT_EQ(editor->manualModel(), "");
                EXPECT_EQ(editor->status(), "");
            } else {
                EXPECT_EQ(editor->draft().models.size(), before) << c.typed;
                EXPECT_EQ(editor->status(), Editor::manualModelRefusal);
            }
        });
    }
    on([&] {
        editor->setImageInputMode(0, ProviderImageInputMode::enabled);
        EXPECT_EQ(editor->draft().models[0].imageInputMode, ProviderImageInputMode::enabled);
        // Automatic is stored as the absence of a mode, so going back to it removes the earlier
        // choice from the draft.
        editor->setImageInputMode(0, ProviderImageInputMode::automatic);
        EXPECT_EQ(editor->draft().models[0].imageInputMode, std::nullopt);
        editor->setDefaultModel("m9");
        EXPECT_EQ(editor->draft().defaultModelID, "m9");
        // An empty ID clears the default and is not stored as an empty string.
        editor->setDefaultModel("");
        EXPECT_EQ(editor->draft().defaultModelID, std::nullopt);
    });
}

TEST(ProviderCapabilitySummaryTextTests, TheBlockSaysOnlyWhatACurrentRecordDeclares) {
    using Text = ProviderCapabilitySummaryText;
    // A fixed text in place of a formatted date keeps the expected lines independent of locale and
    // time zone.
    const auto date = [](Date) { return std::string("1/2/26, 3:04 PM"); };
    const ProviderConnection connection = draftConnection("A");
    EXPECT_EQ(Text::make(std::nullopt, connection, date).only, std::string(Text::noRecordText));

    // The record is bound to this connection's settings, and that binding decides below whether it
    // is current or stale.
    ProviderCapabilities record = ProviderCapabilities::fresh("m1", Date{1}, ProviderCapabilities::bindingFor(connection));
    record.status = "No capability metadata declared; capabilities remain unknown.";
    ProviderConnection moved = connection;
    moved.baseURL = "https://other.example.com/v1";
    // The same record beside a different base URL no longer matches its binding, so a single
    // sentence replaces the rows and lines.
    const Text stale = Text::make(record, moved, date);
    EXPECT_EQ(stale.only, std::string(Text::staleText));
    EXPECT_TRUE(stale.rows.empty());
    EXPECT_TRUE(stale.lines.empty());

    // With the connection it was made for, the record is current again. It declares nothing, yet
    // all seven rows appear, in a fixed order and marked Unknown.
    const Text undeclared = Text::make(record, connection, date);
    ASSERT_EQ(undeclared.rows.size(), 7u);
    const std::vector<std::string> labels = {"Text input", "Image input", "Audio input", "Video input", "Tool calling", "Structured output", "Streaming"};
    for (std::size_t index = 0; index < 7; ++index) {
        EXPECT_EQ(undeclared.rows[index].label, labels[index]);
        EXPECT_EQ(undeclared.rows[index].state, "Unknown");
        EXPECT_EQ(undeclared.rows[index].toolTip, Text::undeclaredToolTip);
    }
    // The order is status, check time, transport note. There is no context line because the record
    // has no token count yet.
    EXPECT_EQ(undeclared.lines, (std::vector<std::string>{record.status, "Checked 1/2/26, 3:04 PM. Source: provider metadata, not an inference test.",
                                                           std::string(Text::transportText)}));

    // A conflict leaves the state unknown, as with no declaration, but its tooltip differs so the
    // two can be told apart. "text" feeds row 0 and "images" row 1.
    record.declarations["images"] = {ProviderCapabilities::State::unknown, std::string(ProviderCapabilities::conflictSource)};
    record.declarations["text"] = {ProviderCapabilities::State::supported, "GET models"};
    record.contextTokens = 1'000'000;
    const Text declared = Text::make(record, connection, date);
    EXPECT_EQ(declared.rows[0].state, "Supported");
    EXPECT_EQ(declared.rows[0].toolTip, "GET models");
    EXPECT_EQ(declared.rows[1].state, "Unknown");
    EXPECT_EQ(declared.rows[1].toolTip, "Conflicting provider declarations");
    // The context line goes ahead of the status line, and the number is written without
    // separators.
    EXPECT_EQ(declared.lines.front(), "Declared context: 1000000 tokens");
    // The record was given no output maximum, so no line may mention one.
    for (const std::string& line : declared.lines) EXPECT_EQ(line.find("Declared output maximum"), std::string::npos);
}
}  // namespace
}  // namespace korvel
