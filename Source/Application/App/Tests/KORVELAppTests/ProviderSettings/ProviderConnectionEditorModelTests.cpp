#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/OwningThreadExecutor.h"
#include "Application/ProviderSettings/ProviderConnectionEditorModel.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/Driving.h"
#include "Support/ScriptedProviderClient.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Editor = ProviderConnectionEditorModel;
using Mode = Editor::KeyDisplay::Mode;

const std::string privateModeText = "Private Mode is on. Provider requests are disabled.";

ProviderConnection draft(const std::string& name, std::vector<ProviderModelChoice> models = {{"m1", true}, {"m2", true}}) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    connection.models = std::move(models);
    return connection;
}

// Private Mode that tells its listeners, as the stored preference does.
class NotifyingPrivateMode final : public PrivateModePreferences {
public:
    bool enabled = false;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override {
        if (value == enabled) return;
        enabled = value;
        changes().notifyChanged();
    }
};

// An editor on a test executor over a saved store (which lives on the test thread), with an
// operation the test holds open and decides.
class ProviderConnectionEditorModelTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    OwningThreadExecutor thread;
    TestExecutor executor;
    std::shared_ptr<ProviderCredentialMemoryStore> items = std::make_shared<ProviderCredentialMemoryStore>();
    StoredProviderConnectionStore store{thread, folder / "Client" / "Connections.json", items};
    NotifyingPrivateMode privateMode;
    std::unique_ptr<Editor> editor;
    int closes = 0;

    template <class F>
    auto on(F work) {
        return test::runAsJob(executor, std::move(work));
    }

    ~ProviderConnectionEditorModelTests() override {
        if (editor) on([&] { editor.reset(); });
    }
    Editor& open(ProviderConnection connection) {
        on([&] {
            editor = std::make_unique<Editor>(executor, store, privateMode, std::move(connection), [this] { ++closes; },
                                              [] { return std::make_shared<test::ScriptedProviderClient>(); });
        });
        return *editor;
    }

    // Starts an operation that ends when `result` is decided, writing the value to `testReply`.
    void hold(OneShot<std::string> result) {
        on([&] {
            editor->runOperation(
                [result](UUID) -> Task<Editor::Apply> {
                    return [](OneShot<std::string> shot) -> Task<Editor::Apply> {
                        std::string reply = co_await shot;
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
    for (const Case& c : std::vector<Case>{{std::nullopt, 1024, ""}, {std::nullopt, 4096, "4096"}, {true, 1024, "1024"}, {false, 1024, ""}}) {
        ProviderConnection connection = draft("A");
        connection.hasExplicitOutputTokenLimit = c.flag;
        connection.maximumOutputTokens = c.maximum;
        EXPECT_EQ(Editor::outputTokenLimitTextFor(connection), c.text) << c.maximum;
    }

    ProviderConnection withDefault = draft("A");
    withDefault.defaultModelID = "m2";
    open(withDefault);
    on([&] { EXPECT_EQ(editor->selectedTestModel(), "m2"); });
    open(draft("A"));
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
    for (const char* refused : {"", "0", "000", "-5", "+5", "1e3", "1 000", "1,000", "1.5", "\u0663", "9223372036854775808", "99999999999999999999"}) {
        EXPECT_EQ(Editor::positiveOutputTokenLimit(refused), std::nullopt) << refused;
    }
    EXPECT_EQ(Editor::positiveOutputTokenLimit("0042"), 42);
    EXPECT_EQ(Editor::positiveOutputTokenLimit("9223372036854775807"), 9223372036854775807);

    open(draft("A"));
    on([&] {
        editor->setOutputTokenLimitText(" 512 ");
        EXPECT_FALSE(editor->outputTokenLimitIsInvalid());
        EXPECT_EQ(editor->draft().maximumOutputTokens, 512);
        EXPECT_EQ(editor->draft().hasExplicitOutputTokenLimit, true);
        EXPECT_EQ(editor->draft().outputTokenField, "max_completion_tokens");

        // An invalid text leaves the draft as it was.
        editor->setOutputTokenLimitText("1.5");
        EXPECT_TRUE(editor->outputTokenLimitIsInvalid());
        EXPECT_EQ(editor->outputTokenLimitText(), "1.5");
        EXPECT_EQ(editor->draft().maximumOutputTokens, 512);

        // A parameter chosen while a limit is set survives a new number.
        editor->editDraft([](ProviderConnection& c) { c.outputTokenField = "max_tokens"; });
        editor->setOutputTokenLimitText("600");
        EXPECT_EQ(editor->draft().outputTokenField, "max_tokens");
        EXPECT_EQ(editor->draft().maximumOutputTokens, 600);

        // Clearing returns to the provider's default.
        editor->setOutputTokenLimitText("");
        EXPECT_EQ(editor->draft().maximumOutputTokens, 1024);
        EXPECT_EQ(editor->draft().hasExplicitOutputTokenLimit, false);
        EXPECT_EQ(editor->draft().outputTokenField, "max_completion_tokens");
        EXPECT_FALSE(editor->draft().hasOutputTokenLimit());
    });

    ProviderConnection old = draft("Old");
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
    open(draft("A", {{"m1", false}}));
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
    for (int index = 1; index < 32; ++index) (void)store.save(draft("C" + std::to_string(index)), "k");
    open(draft("Extra"));
    on([&] {
        editor->setKey("sk-extra");
        editor->save();
        EXPECT_EQ(editor->status(), "A maximum of 32 provider connections is supported.");
        EXPECT_EQ(editor->key(), "sk-extra");
    });
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(items->items.size(), 32u);

    // Busy refuses Save; Cancel always closes and stores nothing.
    hold(OneShot<std::string>());
    on([&] {
        EXPECT_FALSE(editor->canSave());
        editor->cancel();
        EXPECT_TRUE(editor->operation()->isCancelled());
    });
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(store.connections().size(), 32u);
}

TEST_F(ProviderConnectionEditorModelTests, EditsOfTheSettingsOrKeyVoidTheOperationAndOthersDoNot) {
    ProviderConnection tested = draft("A");
    tested.lastTest = ProviderTestResult{tested.fingerprint(), "m1", Date{1}, 0.5, true};
    tested.models[0].capabilities = ProviderCapabilities{};
    struct Case {
        const char* name;
        std::function<void(Editor&)> edit;
        bool voids;
        bool clearsTest;
        bool clearsCapabilities;
    };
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
        OneShot<std::string> result;
        hold(result);
        on([&] {
            editor->discoverySummary.set("summary");
            const UUID before = editor->operationID();
            EXPECT_TRUE(editor->busy());
            c.edit(*editor);
            EXPECT_EQ(editor->busy(), !c.voids);
            EXPECT_EQ(editor->operationID() != before, c.voids);
            EXPECT_EQ(editor->draft().lastTest.has_value(), !c.clearsTest);
            EXPECT_EQ(editor->draft().models[0].capabilities.has_value(), !c.clearsCapabilities);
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
    open(draft("A"));
    OneShot<std::string> failing;
    hold(failing);
    on([&] { editor->stopTest(); });
    failing.fail(std::make_exception_ptr(std::runtime_error("x")));
    executor.runUntilIdle();
    on([&] {
        EXPECT_EQ(editor->status(), Editor::stoppedText);
        EXPECT_FALSE(editor->busy());
    });
    OneShot<std::string> live;
    hold(live);
    live.fail(std::make_exception_ptr(std::runtime_error("x")));
    executor.runUntilIdle();
    on([&] { EXPECT_EQ(editor->status(), "failed"); });
}

TEST_F(ProviderConnectionEditorModelTests, PrivateModeSwitchingOnVoidsTheOperationAndSaysSo) {
    open(draft("A"));
    on([&] { privateMode.setEnabled(true); });
    on([&] { EXPECT_EQ(editor->status(), privateModeText); });
    on([&] {
        privateMode.setEnabled(false);
        editor->status.set("");
    });
    on([&] { EXPECT_EQ(editor->status(), ""); });
    OneShot<std::string> result;
    hold(result);
    on([&] {
        privateMode.setEnabled(true);
        EXPECT_FALSE(editor->busy());
        EXPECT_EQ(editor->status(), privateModeText);
    });
    result.succeed("late");
    executor.runUntilIdle();
    on([&] { EXPECT_EQ(editor->testReply(), ""); });
}

TEST_F(ProviderConnectionEditorModelTests, TheKeyGroupFollowsTheSavedKeyThatAppliesToTheDraft) {
    const ProviderConnection saved = store.save(draft("A"), "sk-saved");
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
        editor->setAppearsActive(true);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);

        // A typed key is shown in clear on request, never while inactive.
        editor->setKey("sk-typed");
        editor->toggleKeyVisibility();
        EXPECT_EQ(editor->keyDisplay().mode, Mode::typedKeyInClear);
        editor->setAppearsActive(false);
        EXPECT_EQ(editor->keyDisplay().mode, Mode::secureField);
        editor->setAppearsActive(true);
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

}  // namespace
}  // namespace korvel
