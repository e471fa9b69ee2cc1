/*
 * Checks the store that keeps provider connections in a registry file and their keys in a keyring,
 * joined by a reference. A save with a new key writes the new item, then the file, then removes
 * the old item, so a failure on the way leaves a connection with a working key. A key is handed
 * out only for the destination it was saved with. The fixture's `reopen` makes another store on
 * the same file and keyring to see what was really saved, and snapshots show that a refusal
 * changed nothing. The sweep tests at the end cover the clean-up when a keyring scope is first
 * opened.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/Error.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/KORVELClientBoundCredential.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/ProviderEndpointPolicy.h"
#include "Providers/StoredProviderConnectionStore.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Authentication = ProviderConnection::Authentication;

// The tests compare these texts in full, because the wording tells apart refusals that share one
// error type.
const std::string missingText =
    "Enter a credential for this address and authentication method. A saved key is never forwarded to a changed server.";
const std::string foreignText = "The credential does not belong to this destination. Replace it in Settings → Client.";
const std::string unavailableText = "This connection's credential is unavailable. Replace it in Settings → Client.";
const std::string saveFailedText = "The credential could not be saved to the keyring. The previous connection was preserved.";
const std::string removeFailedText = "A retired credential could not be removed from the keyring.";
const std::string loadErrorText = "Saved provider settings could not be read. The existing file is preserved; it will not be overwritten.";
const std::string unusableText = "Enable this connection and model before choosing it as a new-Session default.";
const std::string linkText = "Provider storage must not be a symbolic link.";

ProviderConnection draft(const std::string& name, Authentication authentication = Authentication::bearer) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://API.example.com/v1/";
    connection.authentication = authentication;
    connection.enabled = true;
    // One model is enabled and one is not, so a test can ask for a model that exists but may not
    // be used.
    connection.models = {{"m", true}, {"off", false}};
    return connection;
}

// An empty result means that the operation went through, so comparing with a text also proves that
// it threw.
std::string refusal(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.description();
    }
    return "";
}

class StoredProviderConnectionStoreTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    fs::path file = folder / "Client" / "Connections.json";
    OwningThreadExecutor main;
    std::shared_ptr<ProviderCredentialMemoryStore> items = std::make_shared<ProviderCredentialMemoryStore>();
    // Built by `reopen`, which reads `main`, `file` and `items`; they have to be declared above it
    // to be initialised first.
    std::unique_ptr<StoredProviderConnectionStore> store = reopen();

    // The stores share one keyring object, so opening another in the middle of a test does not
    // count as the first store of that scope and removes no unnamed items.
    std::unique_ptr<StoredProviderConnectionStore> reopen() { return std::make_unique<StoredProviderConnectionStore>(main, file, items); }
    std::string fileText() const { return fs::exists(file) ? test::readFile(file) : std::string(); }
    // What a store made now on the same file reads.
    std::vector<ProviderConnection> onDisk() { return reopen()->connections(); }

    // Whether the store, the file and the items are all as they were when made.
    struct Snapshot {
        std::vector<ProviderConnection> connections;
        std::optional<KORVELProviderTarget> target;
        std::string file;
        std::map<UUID, std::string> items;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    // A snapshot holds copies of the list, the target, the file's text and the items, so later
    // changes to the store cannot alter it.
    Snapshot snapshot() const { return {store->connections(), store->defaultTarget(), fileText(), items->items}; }
};

TEST_F(StoredProviderConnectionStoreTests, AnEditWithoutANewKeyKeepsItsItemAndMovesToTheEnd) {
    const ProviderConnection first = store->save(draft("first"), "key-1");
    const ProviderConnection second = store->save(draft("second"), "key-2");
    EXPECT_EQ(first.baseURL, "https://api.example.com/v1");
    ASSERT_TRUE(first.credentialReference.has_value());

    ProviderConnection edit = first;
    edit.name = "renamed";
    edit.baseURL = "https://api.EXAMPLE.com/v1//";  // the same destination once normalised
    // An empty replacement asks for the saved key, which is allowed because the normalised
    // destination has not changed. The record gets a new version and moves from first place to
    // last.
    const ProviderConnection saved = store->save(edit, "");
    EXPECT_EQ(saved.credentialReference, first.credentialReference);
    EXPECT_NE(saved.version, first.version);
    // The item is reused: two connections still have two items.
    EXPECT_EQ(items->items.size(), 2u);
    ASSERT_EQ(store->connections().size(), 2u);
    EXPECT_EQ(store->connections()[0].id, second.id);
    EXPECT_EQ(store->connections()[1], saved);
    EXPECT_EQ(onDisk(), store->connections());
    EXPECT_EQ(store->credential(saved, ""), "key-1");
}

TEST_F(StoredProviderConnectionStoreTests, ANewDestinationWithoutANewKeyIsRefusedAndChangesNothing) {
    // Header authentication is used so that a changed header name counts as another destination as
    // well.
    const ProviderConnection saved = store->save(draft("a", Authentication::header), "key");
    struct Case {
        std::string_view name;
        std::function<void(ProviderConnection&)> change;
    };
    // The first four cases change one part of the destination of a saved connection. The last two
    // have a new identifier, so there is no saved key to fall back on.
    const Case cases[] = {
        {"another host", [](ProviderConnection& c) { c.baseURL = "https://other.example.com/v1"; }},
        {"another path", [](ProviderConnection& c) { c.baseURL = "https://api.example.com/v2"; }},
        {"another header", [](ProviderConnection& c) { c.headerName = "X-Other-Key"; }},
        {"another method", [](ProviderConnection& c) { c.authentication = Authentication::bearer; }},
        {"a new bearer connection", [](ProviderConnection& c) { c = draft("new"); }},
        {"a new header connection", [](ProviderConnection& c) { c = draft("new", Authentication::header); }},
    };
    for (const Case& c : cases) {
        const Snapshot before = snapshot();
        ProviderConnection edit = saved;
        c.change(edit);
        EXPECT_EQ(refusal([&] { store->save(edit, ""); }), missingText) << c.name;
        // Asking for the key follows the same rule as saving, so an unsaved edit cannot get the
        // old key for a new address.
        EXPECT_EQ(refusal([&] { (void)store->credential(edit, ""); }), missingText) << c.name;
        EXPECT_TRUE(snapshot() == before) << c.name;
    }
    EXPECT_EQ(store->credential(saved, ""), "key");
}

TEST_F(StoredProviderConnectionStoreTests, ANewKeyIsWrittenBeforeTheFileAndTheOldItemRetiredAfterIt) {
    const ProviderConnection first = store->save(draft("a"), "old-key");
    const UUID oldReference = *first.credentialReference;
    std::vector<std::string> seen;
    store->afterSaveStep = [&](StoredProviderConnectionStore::SaveStep step) {
        // The old file is recognised by the reference a reopened store reads from it. The search
        // for the key's text also makes sure that it is not in the file in the clear.
        const bool oldOnDisk = fileText().find("old-key") == std::string::npos &&
                               reopen()->connection(first.id)->credentialReference == oldReference;
        seen.push_back(std::to_string(static_cast<int>(step)) + ":" + std::to_string(items->items.size()) + ":" +
                       (oldOnDisk ? "old file" : "new file"));
    };
    const ProviderConnection saved = store->save(first, "new-key");
    // Each entry is step, number of items and file. At steps 0 and 1 the new item exists while the
    // file still names the old one; at step 2 the file names the new one and the old item is still
    // there. It is removed only after that.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:2:old file", "1:2:old file", "2:2:new file"}));
    ASSERT_TRUE(saved.credentialReference.has_value());
    EXPECT_NE(*saved.credentialReference, oldReference);
    EXPECT_EQ(items->items.size(), 1u);
    EXPECT_FALSE(items->items.contains(oldReference));
    // The item is the compact bound credential, under an upper-case reference.
    EXPECT_EQ(items->items.at(*saved.credentialReference),
              JSONObjectWriter()
                  .field("authentication", "bearer")
                  .field("baseURL", "https://api.example.com/v1")
                  .field("connectionID", first.id.uuidString())
                  .field("headerName", "X-API-Key")
                  .field("secret", "new-key")
                  .take()
                  .dump());
    // The registry holds just the reference; the key itself stays in the keyring.
    EXPECT_EQ(fileText().find("new-key"), std::string::npos);
    EXPECT_NE(fileText().find(saved.credentialReference->uuidString()), std::string::npos);
    store->afterSaveStep = nullptr;

    // Switching to no authentication drops the reference and retires the item.
    ProviderConnection open = saved;
    open.authentication = Authentication::none;
    // Without authentication a typed key has no use, so it is dropped and not written to the
    // keyring.
    const ProviderConnection unauthenticated = store->save(open, "ignored");
    EXPECT_EQ(unauthenticated.credentialReference, std::nullopt);
    EXPECT_TRUE(items->items.empty());
    EXPECT_EQ(store->credential(unauthenticated, "ignored"), std::nullopt);
    EXPECT_EQ(store->maintenanceNotice(), std::nullopt);
}

TEST_F(StoredProviderConnectionStoreTests, AFailedFileWriteOrKeyringWriteLeavesTheOldConnectionAndItem) {
    const ProviderConnection first = store->save(draft("a"), "old-key");
    // A linked Client folder: the new item goes again, the old connection keeps the old one.
    fs::rename(folder / "Client", folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "Client");
    const Snapshot linked = snapshot();
    EXPECT_EQ(refusal([&] { store->save(first, "new-key"); }), linkText);
    EXPECT_TRUE(snapshot() == linked);
    // Two writes, the first save and this one, show that the new item did reach the keyring before
    // the file was refused. The equal snapshot shows that it was taken out again.
    EXPECT_EQ(items->writes, 2);
    EXPECT_EQ(store->credential(first, ""), "old-key");
    fs::remove(folder / "Client");
    fs::rename(folder / "real", folder / "Client");

    // A keyring that refuses the write: nothing else happens.
    items->failWrite = true;
    const Snapshot before = snapshot();
    EXPECT_EQ(refusal([&] { store->save(first, "new-key"); }), saveFailedText);
    // The keyring write comes first, so its failure leaves the file untouched.
    EXPECT_TRUE(snapshot() == before);
    items->failWrite = false;

    // A keyring that cannot remove the retired item: the save stands, the notice tells.
    items->failRemove = true;
    const ProviderConnection saved = store->save(first, "new-key");
    EXPECT_EQ(store->maintenanceNotice(), removeFailedText);
    // The new item and the retired one that could not be removed.
    EXPECT_EQ(items->items.size(), 2u);
    EXPECT_EQ(store->credential(saved, ""), "new-key");
    EXPECT_EQ(onDisk(), store->connections());
}

TEST_F(StoredProviderConnectionStoreTests, ASavedSecretIsHandedOutOnlyToItsOwnDestination) {
    const ProviderConnection saved = store->save(draft("a"), "key");
    const UUID reference = *saved.credentialReference;
    // Kept so that each case can start from the good item, whatever the one before did to it.
    const std::string stored = items->items.at(reference);
    // Builds an item that is well formed and differs from the saved one only in the identifier or
    // address given.
    const auto bound = [&](const UUID& id, const std::string& baseURL) {
        return toJSON(KORVELClientBoundCredential{id, baseURL, Authentication::bearer, "X-API-Key", "key"}).dump();
    };
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string replacement;
        std::string expected;
    };
    // The first two cases test a typed key, where a control character is refused. The others leave
    // the replacement empty and spoil the saved item: one that cannot be fetched is unavailable,
    // and one that is fetched but does not match or cannot be parsed is foreign.
    const Case cases[] = {
        {"a replacement with a tab", [] {}, "a\tb", "Invalid credential."},
        {"a replacement with a line break", [] {}, "a\nb", "Invalid credential."},
        {"a missing item", [&] { items->items.erase(reference); }, "", unavailableText},
        {"an unreadable item", [&] { items->failRead = true; }, "", unavailableText},
        {"an item of another connection", [&] { items->items[reference] = bound(UUID::random(), saved.baseURL); }, "", foreignText},
        {"an item of another address", [&] { items->items[reference] = bound(saved.id, "https://other.example.com/v1"); }, "", foreignText},
        {"an item of another method",
         [&] {
             items->items[reference] =
                 toJSON(KORVELClientBoundCredential{saved.id, saved.baseURL, Authentication::header, "X-API-Key", "key"}).dump();
         },
         "", foreignText},
        {"an item that is no JSON", [&] { items->items[reference] = "key"; }, "", foreignText},
        {"an item without a secret", [&] { items->items[reference] = R"({"connectionID":")" + saved.id.uuidString() + "\"}"; }, "",
         foreignText},
    };
    for (const Case& c : cases) {
        items->items[reference] = stored;
        items->failRead = false;
        c.arrange();
        EXPECT_EQ(refusal([&] { (void)store->credential(saved, c.replacement); }), c.expected) << c.name;
    }
    items->items[reference] = stored;
    items->failRead = false;
    EXPECT_EQ(store->credential(saved, ""), "key");
    // A typed key goes before the saved one and is returned as it is, without being stored.
    EXPECT_EQ(store->credential(saved, "typed"), "typed");
    ProviderConnection open = saved;
    open.authentication = Authentication::none;
    // The method is looked at before the replacement, so the tab that was refused above does no
    // harm here.
    EXPECT_EQ(store->credential(open, "a\tb"), std::nullopt);
    EXPECT_EQ(store->savedCredentialConnection(open), std::nullopt);
    EXPECT_EQ(store->savedCredentialConnection(saved), saved);
    ProviderConnection refused = saved;
    // Plain http to this host is refused even with a typed key. Only the fact of the refusal is
    // checked, not its text.
    refused.baseURL = "http://api.example.com/v1";
    EXPECT_NE(refusal([&] { (void)store->credential(refused, "key"); }), "");
    EXPECT_NE(refusal([&] { (void)store->savedCredentialConnection(refused); }), "");
}

TEST_F(StoredProviderConnectionStoreTests, ThirtyTwoConnectionsAreTheLimitForNewOnesOnly) {
    std::vector<ProviderConnection> saved;
    // Connections without authentication fill the list without touching the keyring.
    for (int index = 0; index < 32; ++index) saved.push_back(store->save(draft("c" + std::to_string(index), Authentication::none), ""));
    const Snapshot full = snapshot();
    EXPECT_EQ(refusal([&] { store->save(draft("33", Authentication::none), ""); }), "A maximum of 32 provider connections is supported.");
    EXPECT_TRUE(snapshot() == full);
    // An edit replaces a record, so the count stays at 32 and the limit does not apply. The edited
    // one moves from index 5 to the end.
    ProviderConnection edit = saved[5];
    edit.name = "edited";
    store->save(edit, "");
    EXPECT_EQ(store->connections().size(), 32u);
    EXPECT_EQ(store->connections().back().name, "edited");
}

TEST_F(StoredProviderConnectionStoreTests, DeletingClearsItsDefaultTargetAndRetiresItsItem) {
    const ProviderConnection a = store->save(draft("a"), "key-a");
    const ProviderConnection b = store->save(draft("b"), "key-b");
    const KORVELProviderTarget target{a.id, "m", a.version};
    store->setDefault(target);
    EXPECT_EQ(reopen()->defaultTarget(), target);

    store->deleteConnection(a.id);
    // The target and its connection go together, in memory and in the file, so no default is left
    // pointing at a missing connection.
    EXPECT_EQ(store->defaultTarget(), std::nullopt);
    EXPECT_EQ(reopen()->defaultTarget(), std::nullopt);
    EXPECT_EQ(store->connections(), std::vector<ProviderConnection>{b});
    EXPECT_EQ(onDisk(), store->connections());
    EXPECT_FALSE(items->items.contains(*a.credentialReference));

    // An unknown identifier rewrites the same content.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string text = fileText();
    store->deleteConnection(UUID::random());
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Another inode means that the file was replaced by a new one, even though nothing was
    // deleted.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(fileText(), text);

    items->failRemove = true;
    // The connection goes although its item cannot be removed; the notice is then the only sign of
    // the item left behind.
    store->deleteConnection(b.id);
    EXPECT_TRUE(store->connections().empty());
    EXPECT_EQ(store->maintenanceNotice(), removeFailedText);
    EXPECT_TRUE(items->items.contains(*b.credentialReference));
}

TEST_F(StoredProviderConnectionStoreTests, OnlyAnUsableTargetBecomesTheDefault) {
    ProviderConnection disabled = draft("disabled", Authentication::none);
    disabled.enabled = false;
    disabled = store->save(disabled, "");
    const ProviderConnection enabled = store->save(draft("enabled", Authentication::none), "");
    // Four ways to be unusable: a disabled connection, a disabled model, a model the connection
    // does not have, and an unknown connection.
    const KORVELProviderTarget refused[] = {
        {disabled.id, "m", std::nullopt}, {enabled.id, "off", std::nullopt}, {enabled.id, "absent", std::nullopt},
        {UUID::random(), "m", std::nullopt}};
    for (const KORVELProviderTarget& target : refused) {
        EXPECT_EQ(refusal([&] { store->setDefault(target); }), unusableText) << target.modelID;
        EXPECT_EQ(store->defaultTarget(), std::nullopt);
    }
    // The version is not compared.
    const KORVELProviderTarget target{enabled.id, "m", UUID::random()};
    store->setDefault(target);
    EXPECT_EQ(store->defaultTarget(), target);
    EXPECT_EQ(reopen()->defaultTarget(), target);
    // Clearing the default needs no usable connection, and it is saved like any other choice.
    store->setDefault(std::nullopt);
    EXPECT_EQ(store->defaultTarget(), std::nullopt);
    EXPECT_EQ(reopen()->defaultTarget(), std::nullopt);
}

TEST_F(StoredProviderConnectionStoreTests, AnUnreadableRegistryRefusesEveryWriteAndKeepsTheFile) {
    // The JSON breaks off inside the list, like a file written only in part. The store has to be
    // reopened to read it.
    test::writeFile(file, "{\"schemaVersion\":1,\"connections\":[");
    store = reopen();
    EXPECT_EQ(store->loadError(), loadErrorText);
    EXPECT_TRUE(store->connections().empty());
    EXPECT_EQ(refusal([&] { store->save(draft("a", Authentication::none), ""); }), loadErrorText);
    EXPECT_EQ(refusal([&] { store->save(draft("a"), "key"); }), loadErrorText);
    EXPECT_EQ(refusal([&] { store->deleteConnection(UUID::random()); }), loadErrorText);
    EXPECT_EQ(refusal([&] { store->setDefault(std::nullopt); }), loadErrorText);
    // Usability is checked before the load error. The unreadable registry gives an empty list, so
    // no target can be usable and that text comes first.
    EXPECT_EQ(refusal([&] { store->setDefault(KORVELProviderTarget{UUID::random(), "m", std::nullopt}); }), unusableText);
    EXPECT_EQ(fileText(), "{\"schemaVersion\":1,\"connections\":[");
    EXPECT_TRUE(items->items.empty());
    // The keyed save is turned away before the keyring is asked, so no item is left without a
    // connection.
    EXPECT_EQ(items->writes, 0);
}

TEST_F(StoredProviderConnectionStoreTests, AValidTestAndBoundCapabilitiesFollowTheSavedRecord) {
    const ProviderConnection first = store->save(draft("a"), "key");
    // Made under the record as submitted: an address not yet normalised, then a new key; either
    // way the saved record's fingerprint differs from the submitted one's.
    struct Case {
        std::string_view name;
        std::string baseURL;
        std::string replacement;
    };
    const Case cases[] = {{"the address normalised", "https://API.example.com/v1/", ""}, {"a new key", first.baseURL, "new-key"}};
    for (const Case& c : cases) {
        ProviderConnection submitted = *store->connection(first.id);
        submitted.baseURL = c.baseURL;
        // The fingerprint is taken after the address is set, so the test is valid for the record
        // as submitted.
        submitted.lastTest = ProviderTestResult{submitted.fingerprint(), "m", Date{100}, 1.5, true};
        submitted.models[0].capabilities = ProviderCapabilities::fresh("m", Date{100}, ProviderCapabilities::bindingFor(submitted));
        // This binding belongs to no state of the record. It shows that the save renews only
        // bindings that matched the submitted record.
        submitted.models[1].capabilities = ProviderCapabilities::fresh("off", Date{100}, std::string(64, 'a'));
        const ProviderConnection saved = store->save(submitted, c.replacement);
        EXPECT_NE(saved.fingerprint(), submitted.fingerprint()) << c.name;
        ASSERT_TRUE(saved.lastTest.has_value()) << c.name;
        // `validTest` gives the result only if its fingerprint fits the record, so the save must
        // have moved it to the new fingerprint while keeping its date.
        EXPECT_EQ(saved.validTest(), saved.lastTest) << c.name;
        EXPECT_EQ(saved.lastTest->testedAt, Date{100}) << c.name;
        EXPECT_TRUE(saved.models[0].capabilities->isCurrent(saved)) << c.name;
        // The foreign binding is kept as it was and not made current, so these capabilities do not
        // count as learned from this connection.
        EXPECT_EQ(saved.models[1].capabilities->binding, std::string(64, 'a')) << c.name;
        EXPECT_EQ(reopen()->connection(saved.id), saved) << c.name;
    }
    // A stale test is dropped.
    ProviderConnection stale = *store->connection(first.id);
    // A fingerprint that does not fit the submitted record cannot be carried over. The test result
    // is removed altogether, unlike the foreign capabilities above, which stay.
    stale.lastTest = ProviderTestResult{std::string(64, 'b'), "m", Date{100}, 1.5, true};
    EXPECT_EQ(store->save(stale, "").lastTest, std::nullopt);
}

TEST_F(StoredProviderConnectionStoreTests, OnlyRealChangesAreHeard) {
    std::vector<std::string> heard;
    // The empty name hears changes of every property, and only the phase after the change is
    // noted.
    auto subscription = store->registrar()->observe("", [&](std::string_view property, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) heard.emplace_back(property);
    });
    int told = 0;
    auto changes = store->changes().observe([&] { ++told; });

    const ProviderConnection a = store->save(draft("a", Authentication::none), "");
    EXPECT_EQ(heard, std::vector<std::string>{"connections"});
    EXPECT_EQ(told, 1);
    const KORVELProviderTarget target{a.id, "m", a.version};
    store->setDefault(target);
    store->setDefault(target);
    // Deleting an unknown identifier rewrites the file but leaves the list equal, so it is not
    // announced; neither are the two repeated targets around it.
    store->deleteConnection(UUID::random());
    store->setDefault(KORVELProviderTarget{a.id, "m", a.version});
    EXPECT_EQ(heard, (std::vector<std::string>{"connections", "defaultTarget"}));
    EXPECT_EQ(told, 2);
    store->setDefault(KORVELProviderTarget{a.id, "m", std::nullopt});  // another version is another target
    store->setDefault(std::nullopt);
    EXPECT_EQ(heard, (std::vector<std::string>{"connections", "defaultTarget", "defaultTarget", "defaultTarget"}));
    // One for the save, one for the first target, one for the target without a version and one for
    // clearing it.
    EXPECT_EQ(told, 4);
}

// The inherited `store` fills the registry file first. Each test then opens further stores over
// that file with keyrings of their own, since the sweep happens while a store is being
// constructed.
class StoredProviderConnectionStoreSweepTests : public StoredProviderConnectionStoreTests {
public:
    // A store over the fixture's file with a keyring of a scope no store of this process has
    // opened yet, holding the fixture's items and `orphans` more.
    std::shared_ptr<ProviderCredentialMemoryStore> freshKeyring(const std::vector<UUID>& orphans) const {
        // A new keyring object is needed because the fixture's `store` has already opened the
        // scope of `items`, and the sweep belongs to the first store of a scope.
        auto keyring = std::make_shared<ProviderCredentialMemoryStore>();
        keyring->items = items->items;
        for (const UUID& orphan : orphans) keyring->items.emplace(orphan, "{\"orphan\":true}");
        return keyring;
    }
};

TEST_F(StoredProviderConnectionStoreSweepTests, TheFirstStoreOfAScopeRemovesItemsAndTemporaryFilesNoConnectionNeeds) {
    const ProviderConnection keyed = store->save(draft("keyed"), "key-1");
    const ProviderConnection open = store->save(draft("open", Authentication::none), "");
    const UUID first = UUID::random();
    const UUID second = UUID::random();
    const fs::path client = file.parent_path();
    // Four names test what the sweep may delete: this plain file with an identifier in its name,
    // then one whose name only comes close, a link, and a folder. Only the first is removed.
    const fs::path leftover = client / (".Connections-" + UUID::random().uuidString() + ".tmp");
    test::writeFile(leftover, "{\"schemaVersion\":1");
    const fs::path nearName = client / ".Connections-x.tmp";
    test::writeFile(nearName, "not ours");
    test::writeFile(folder / "elsewhere.json", "kept");
    const fs::path linked = client / (".Connections-" + UUID::random().uuidString() + ".tmp");
    fs::create_symlink(folder / "elsewhere.json", linked);
    const fs::path folderNamed = client / (".Connections-" + UUID::random().uuidString() + ".tmp");
    fs::create_directories(folderNamed);

    const auto keyring = freshKeyring({first, second});
    StoredProviderConnectionStore opened(main, file, keyring);
    // The keyring started with three items, the saved key and two unnamed ones; only the one that
    // the registry refers to remains.
    EXPECT_EQ(keyring->items.size(), 1u);
    EXPECT_TRUE(keyring->items.contains(*keyed.credentialReference));
    EXPECT_EQ(opened.credential(*opened.connection(keyed.id), ""), "key-1");
    EXPECT_TRUE(opened.connection(open.id)) << "a connection without a key keeps nothing";
    EXPECT_EQ(opened.maintenanceNotice(), std::nullopt);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(test::readFile(nearName), "not ours");
    // The link itself is still there, and the file it points to was not touched through it.
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(test::readFile(folder / "elsewhere.json"), "kept");
    EXPECT_TRUE(fs::is_directory(folderNamed));

    // Later stores of the scope in this process leave unnamed items alone: a change of this
    // process may be between its item and its registry write.
    const UUID later = UUID::random();
    keyring->items.emplace(later, "{}");
    // The same keyring object means the same scope, which `opened` has already swept, so the
    // unnamed item added since then survives.
    StoredProviderConnectionStore again(main, file, keyring);
    EXPECT_TRUE(keyring->items.contains(later));
    EXPECT_TRUE(again.connection(open.id));
}

TEST_F(StoredProviderConnectionStoreSweepTests, NothingIsRemovedWhileTheRegistryCannotBeReadAndAFailedRemovalIsTheNotice) {
    store->save(draft("keyed"), "key-1");
    const std::string saved = fileText();
    const fs::path leftover = file.parent_path() / (".Connections-" + UUID::random().uuidString() + ".tmp");
    test::writeFile(leftover, "{}");

    // Without a readable list of connections every item would look unneeded, so a sweep now would
    // throw away keys that are in use.
    test::writeFile(file, "{\"schemaVersion\":1,\"connections\":[");
    const auto unread = freshKeyring({UUID::random()});
    const auto before = unread->items;
    StoredProviderConnectionStore unreadable(main, file, unread);
    EXPECT_EQ(unreadable.loadError(), loadErrorText);
    EXPECT_EQ(unread->items, before);
    // Checking the removals as well as the items shows that none was even asked for.
    EXPECT_EQ(unread->removals, 0);
    EXPECT_TRUE(fs::exists(leftover));

    // With the registry whole again, another new keyring gives the sweep a fresh scope to run in.
    test::writeFile(file, saved);
    const auto failing = freshKeyring({UUID::random()});
    failing->failRemove = true;
    StoredProviderConnectionStore refused(main, file, failing);
    EXPECT_EQ(refused.maintenanceNotice(), removeFailedText);
    // Both the saved key and the unnamed item are still there. A failed clean-up is reported, but
    // the store opens with its connection all the same.
    EXPECT_EQ(failing->items.size(), 2u);
    EXPECT_EQ(refused.connections().size(), 1u);

    // A keyring that cannot be searched removes nothing and leaves the sweep to a later store.
    const auto unsearchable = freshKeyring({UUID::random()});
    // Without a list of its items the store cannot tell which are unneeded. That alone raises no
    // notice.
    unsearchable->failList = true;
    StoredProviderConnectionStore blind(main, file, unsearchable);
    EXPECT_EQ(blind.maintenanceNotice(), std::nullopt);
    EXPECT_EQ(unsearchable->items.size(), 2u);
    unsearchable->failList = false;
    // The keyring object is the same as before, so the scope cannot have been marked as swept by
    // the store that failed to search it. This one brings the items from two down to the saved
    // key.
    StoredProviderConnectionStore seeing(main, file, unsearchable);
    EXPECT_EQ(unsearchable->items.size(), 1u);
}

}  // namespace
}  // namespace korvel
