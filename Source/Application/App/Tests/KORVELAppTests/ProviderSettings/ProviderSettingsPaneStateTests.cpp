/*
 * Checks what the provider settings pane shows and does by calling its state object directly, with
 * no window. Most tests save connections into a file-backed store in a temporary folder, with the
 * keys in an in-memory item store, then act on the pane and read back its row texts, picker
 * options and messages. The pane writes through the store it refers to, and storeChanged() is
 * called by hand where a test needs the pane to hear of a save. The last test uses a scripted
 * store, to set load error, notice and refusal independently.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Application/ProviderSettings/ProviderSettingsPaneState.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/ProviderConnectionDrafts.h"

namespace korvel {
namespace {

using test::draftConnection;
using test::NotifyingPrivateMode;

namespace fs = std::filesystem;
using Authentication = ProviderConnection::Authentication;

// A store with the load error, notice and refusals a test sets.
class ScriptedStore final : public ProviderConnectionStore {
public:
    std::optional<std::string> loadErrorText;
    std::optional<std::string> notice;
    std::optional<KORVELProviderTarget> defaultTarget() const override { return std::nullopt; }
    std::optional<ProviderConnection> connection(const UUID&) const override { return std::nullopt; }
    std::optional<std::string> credential(const ProviderConnection&, const std::string&) const override { return std::nullopt; }
    std::optional<std::string> loadError() const override { return loadErrorText; }
    std::optional<std::string> maintenanceNotice() const override { return notice; }
    // Refuses clearing as well as setting, so even choosing "local" leaves the pane with an error.
    void setDefault(const std::optional<KORVELProviderTarget>&) override { throw ProviderClientError::invalid("refused"); }
};

class ProviderSettingsPaneStateTests : public ::testing::Test {
public:
    // Declared in order of need: the path uses the folder, the store takes the executor, path and
    // key items, and the pane takes the store. Members are built top down, so moving one above
    // what it uses would hand over an object that does not exist yet.
    test::TemporaryFolder folder;
    fs::path file = folder / "Client" / "Connections.json";
    OwningThreadExecutor main;
    std::shared_ptr<ProviderCredentialMemoryStore> items = std::make_shared<ProviderCredentialMemoryStore>();
    StoredProviderConnectionStore store{main, file, items};
    ProviderSettingsPaneState pane{store};
};

TEST_F(ProviderSettingsPaneStateTests, OneSavedKeyIsRevealedAtATimeAndOnlyForTheRowsVersion) {
    // The returned records are kept, not the drafts, because a key is shown only to a row whose
    // version is the stored one.
    const ProviderConnection a = store.save(draftConnection("A"), "key-a");
    const ProviderConnection b = store.save(draftConnection("B"), "key-b");
    const auto shown = [&](const ProviderConnection& row) { return pane.apiKeyRow(row).shownKey; };

    pane.toggleKey(a);
    EXPECT_EQ(shown(a), "key-a");
    const auto line = pane.apiKeyRow(a);
    EXPECT_EQ(line.toggleLabel, "Hide API key");
    EXPECT_EQ(line.toggleSymbol, "eye.slash");
    EXPECT_EQ(line.toggleAccessibleName, "Hide API key for A");
    EXPECT_EQ(line.toggleIdentifier, "client-api-key-toggle-" + a.id.uuidString());
    pane.toggleKey(a);
    EXPECT_EQ(shown(a), std::nullopt);
    EXPECT_EQ(pane.apiKeyRow(a).toggleLabel, "Show API key");
    EXPECT_EQ(pane.apiKeyRow(a).toggleSymbol, "eye");

    pane.toggleKey(a);
    pane.toggleKey(b);
    EXPECT_EQ(shown(a), std::nullopt);
    EXPECT_EQ(shown(b), "key-b");

    // A row drawn from an older saved state reveals nothing.
    ProviderConnection older = b;
    // b's key is on show at this point. Toggling with a random version neither leaves it on show
    // nor counts as a failed read; the row just goes back to hidden.
    older.version = UUID::random();
    pane.toggleKey(older);
    EXPECT_EQ(shown(b), std::nullopt);
    EXPECT_FALSE(pane.apiKeyRow(b).readFailed);

    // An item that cannot be read marks that row only.
    items->items.erase(*b.credentialReference);
    // The item was taken out behind the store's back. b's record still refers to it, so the
    // failure shows up on reading and not as a row without a key.
    pane.toggleKey(b);
    EXPECT_TRUE(pane.apiKeyRow(b).readFailed);
    EXPECT_FALSE(pane.apiKeyRow(a).readFailed);
    EXPECT_EQ(shown(b), std::nullopt);

    // No authentication: no key, even with a reference left on the record.
    ProviderConnection open = a;
    // This copy is not saved, and a was saved with a key, so the answer must come from the
    // authentication kind and not from the reference.
    open.authentication = Authentication::none;
    EXPECT_FALSE(pane.apiKeyRow(open).hasSavedKey);
    EXPECT_FALSE(ProviderAPIKeyDisclosure::hasSavedKey(open));
}

TEST_F(ProviderSettingsPaneStateTests, TheRevealedKeyGoesWithTheWindowTheEditorTheStoreAndThePane) {
    const ProviderConnection a = store.save(draftConnection("A"), "key-a");
    const ProviderConnection b = store.save(draftConnection("B"), "key-b");
    pane.storeChanged();  // as the view is told of the two saves
    const auto reveal = [&] {
        // The assertion returns from this lambda alone, not from the test, so the steps after a
        // failed reveal still run. It needs a lambda that returns void.
        pane.toggleKey(a);
        ASSERT_EQ(pane.apiKeyRow(a).shownKey, "key-a");
    };
    reveal();
    pane.setAppearsActive(false);
    EXPECT_EQ(pane.apiKeyRow(a).shownKey, std::nullopt);
    pane.setAppearsActive(true);
    EXPECT_EQ(pane.apiKeyRow(a).shownKey, std::nullopt);
    EXPECT_EQ(pane.apiKeyRow(a).toggleLabel, "Show API key");

    reveal();
    pane.edit(b);
    EXPECT_EQ(pane.keyDisclosure().revealed(), std::nullopt);
    reveal();
    pane.edit(b);  // the same connection again: nothing changes
    EXPECT_EQ(pane.apiKeyRow(a).shownKey, "key-a");
    pane.closeEditor();
    EXPECT_EQ(pane.keyDisclosure().revealed(), std::nullopt);

    reveal();
    pane.storeChanged();  // nothing changed
    EXPECT_EQ(pane.apiKeyRow(a).shownKey, "key-a");
    // b is saved again while a's key is on show. a's own record is untouched, yet the change in
    // the store is enough to hide its key once the pane is told.
    store.save(*store.connection(b.id), "");
    pane.storeChanged();
    EXPECT_EQ(pane.keyDisclosure().revealed(), std::nullopt);

    pane.toggleKey(*store.connection(a.id));
    pane.disappeared();
    EXPECT_EQ(pane.keyDisclosure().revealed(), std::nullopt);
}

TEST_F(ProviderSettingsPaneStateTests, RowTextsCountEnabledModelsAndOnlyAValidTest) {
    ProviderConnection a = draftConnection("A", {{"m1", true}, {"m2", true, std::nullopt, false, false}, {"m3", false}});
    a.authentication = Authentication::none;
    a = store.save(a, "");
    EXPECT_EQ(ProviderSettingsPaneState::modelLine(a), "2 models enabled · Available in Sessions");
    ProviderConnection disabled = a;
    disabled.enabled = false;
    EXPECT_EQ(ProviderSettingsPaneState::modelLine(disabled), "2 models enabled · Disabled");

    // A formatter of the test's own keeps the expected text free of locale and time zone:
    // Date{100} becomes "<100>".
    const auto date = [](Date when) { return "<" + std::to_string(static_cast<long long>(when.timeIntervalSinceReferenceDate)) + ">"; };
    EXPECT_EQ(ProviderSettingsPaneState::testLine(a, date), "Model generation not tested for these settings");
    ProviderConnection tested = a;
    tested.lastTest = ProviderTestResult{a.fingerprint(), "m1", Date{100}, 2, true};
    EXPECT_EQ(ProviderSettingsPaneState::testLine(tested, date), "m1: text and streaming tested <100>");
    tested.lastTest->streaming = false;
    EXPECT_EQ(ProviderSettingsPaneState::testLine(tested, date), "m1: text tested <100>");
    // With a fingerprint that is not the record's, the result stays on the record but the line
    // reads as if no test had been made.
    tested.lastTest->fingerprint = std::string(64, '0');
    EXPECT_EQ(ProviderSettingsPaneState::testLine(tested, date), "Model generation not tested for these settings");
}

TEST_F(ProviderSettingsPaneStateTests, DisableKeepsTheKeyAndDeleteActsAtOnce) {
    const ProviderConnection a = store.save(draftConnection("A"), "key-a");
    pane.disable(a);
    EXPECT_FALSE(store.connection(a.id)->enabled);
    EXPECT_EQ(store.credential(*store.connection(a.id), ""), "key-a");
    pane.disable(*store.connection(a.id));  // again: saved again, still disabled
    EXPECT_FALSE(store.connection(a.id)->enabled);
    pane.deleteConnection(a.id);
    EXPECT_TRUE(store.connections().empty());
    EXPECT_EQ(pane.error(), std::nullopt);
}

TEST_F(ProviderSettingsPaneStateTests, ThePickerOffersEveryEnabledModelOfEveryEnabledConnection) {
    EXPECT_TRUE(pane.targets().empty());
    EXPECT_EQ(pane.displayedTargetKey(), "local");
    ProviderConnection a = draftConnection("A"), b = draftConnection("B"), off = draftConnection("Off"), partly = draftConnection("Partly", {{"p1", false}, {"p2", true}});
    off.enabled = false;
    for (ProviderConnection* connection : {&a, &b, &off, &partly}) {
        connection->authentication = Authentication::none;
        *connection = store.save(*connection, "");
    }
    std::vector<std::string> keys, labels;
    for (const auto& entry : pane.targets()) {
        keys.push_back(entry.selectionKey);
        labels.push_back(entry.label);
        // An option names a connection and a model but no version, so a chosen default keeps
        // naming the same pair when the connection is saved again.
        EXPECT_EQ(entry.target.configurationVersion, std::nullopt);
    }
    const std::string A = a.id.uuidString(), B = b.id.uuidString(), P = partly.id.uuidString();
    // Connections come in the order they were saved and models in the order of the record. Off
    // adds nothing and p1 is left out, so 2 + 2 + 1 = 5 options remain.
    EXPECT_EQ(keys, (std::vector<std::string>{A + "|m1", A + "|m2", B + "|m1", B + "|m2", P + "|p2"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"A · m1", "A · m2", "B · m1", "B · m2", "Partly · p2"}));

    pane.chooseTarget(B + "|m2");
    EXPECT_EQ(store.defaultTarget(), (KORVELProviderTarget{b.id, "m2", std::nullopt}));
    EXPECT_EQ(pane.displayedTargetKey(), B + "|m2");
    pane.chooseTarget("unknown");
    EXPECT_EQ(store.defaultTarget(), (KORVELProviderTarget{b.id, "m2", std::nullopt}));
    // A stale default shows a key no option has, and stays until the user picks one.
    pane.disable(*store.connection(b.id));
    EXPECT_EQ(pane.displayedTargetKey(), B + "|m2");
    // The two models of b are gone from the five, which leaves A with m1 and m2, and Partly with
    // p2.
    EXPECT_EQ(pane.targets().size(), 3u);
    EXPECT_EQ(store.defaultTarget()->connectionID, b.id);
    pane.chooseTarget("local");
    EXPECT_EQ(store.defaultTarget(), std::nullopt);

    // A refused choice becomes the pane's error and stays there.
    fs::rename(folder / "Client", folder / "real");
    // The link leads to the folder with the same contents, so the file can still be reached and
    // the refusal comes from the link alone.
    fs::create_directory_symlink(folder / "real", folder / "Client");
    pane.chooseTarget(A + "|m1");
    EXPECT_EQ(pane.error(), "Provider storage must not be a symbolic link.");
    EXPECT_EQ(pane.messageLine(), "Provider storage must not be a symbolic link.");
    pane.toggleKey(a);
    pane.edit(a);
    pane.closeEditor();
    EXPECT_EQ(pane.messageLine(), "Provider storage must not be a symbolic link.");
    EXPECT_EQ(store.defaultTarget(), std::nullopt);
}

TEST(ProviderSettingsPaneStateMessageTests, TheLoadErrorComesFirstThenTheErrorThenTheNotice) {
    ScriptedStore store;
    // The pane keeps a reference to the store. The fields changed below show without
    // storeChanged(), so the messages are read from the store at each call.
    ProviderSettingsPaneState pane(store);
    EXPECT_EQ(pane.messageLine(), std::nullopt);
    EXPECT_TRUE(pane.canAddConnection());
    store.notice = "notice";
    EXPECT_EQ(pane.messageLine(), "notice");
    pane.chooseTarget("local");
    EXPECT_EQ(pane.messageLine(), "refused");
    store.loadErrorText = "load error";
    EXPECT_EQ(pane.messageLine(), "load error");
    EXPECT_FALSE(pane.canAddConnection());
    EXPECT_EQ(pane.error(), "refused");  // hidden, not cleared
}

}  // namespace
}  // namespace korvel
