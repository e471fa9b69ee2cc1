/*
 * Moves provider connections from a source store to a second store through a Client backup, with
 * and without their API keys. A restore writes each key to the keyring and reads it back before
 * the registry file is written, so a failure at any point has to remove the new items again.
 * `ScriptedCredentials` makes a chosen keyring call fail and records the order of writes and
 * removals. Snapshots of the connections, default target, file text and keyring items then show
 * whether a refused restore left things as they were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/OwningThreadExecutor.h"
#include "KORVELPlatform/Error.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Authentication = ProviderConnection::Authentication;
using Payload = KORVELClientConnectionsBackupPayload;

// These texts are compared in full, so a changed wording in the store has to be changed here too.
const std::string loadErrorText = "Saved provider settings could not be read. The existing file is preserved; it will not be overwritten.";
const std::string unverifiedKeyText = "A saved API key could not be verified. The Client backup was not created.";
const std::string unverifiedRestoreText = "A restored API key could not be saved and verified in the keyring.";
const std::string incompleteText = "The Client restore failed. One or more newly written keyring items could not be removed.";
const std::string incompleteNotice = "One or more newly written keyring items could not be removed after a failed Client restore.";
const std::string linkText = "Provider storage must not be a symbolic link.";

// The in-memory keyring with failures chosen per call, counted from 1, and every removal asked
// for recorded in order.
class ScriptedCredentials final : public ProviderCredentialStoring {
public:
    ProviderCredentialMemoryStore memory;
    // The counters are raised before they are compared, so the first call is number 1 and a
    // setting of 0 matches no call.
    int failWriteNumber = 0;
    int failReadNumber = 0;
    int alterReadNumber = 0;  // that read's text comes back with one byte more
    bool failRemove = false;
    std::vector<UUID> written;
    std::vector<UUID> removed;

    std::string read(const UUID& reference) const override {
        ++reads_;
        if (reads_ == failReadNumber) throw ProviderClientError::invalid(unavailableText());
        // The altered text exists only in the returned string; the stored item keeps its bytes, as
        // with a keyring that answers wrongly once.
        std::string text = memory.read(reference);
        if (reads_ == alterReadNumber) text.push_back(' ');
        return text;
    }
    void write(std::string_view text, const UUID& reference) override {
        // A refused write still uses up a number, but it stores nothing and does not appear in
        // `written`.
        if (++writes_ == failWriteNumber) throw ProviderClientError::invalid(saveFailedText());
        memory.write(text, reference);
        written.push_back(reference);
    }
    void remove(const UUID& reference) override {
        // The request is recorded before it can fail, so `removed` lists attempts and not
        // successes.
        removed.push_back(reference);
        if (failRemove) throw ProviderClientError::invalid(removeFailedText());
        memory.remove(reference);
    }
    std::vector<UUID> references() const override { return memory.references(); }
    std::string scope() const override { return memory.scope(); }
    // Starts counting afresh.
    void resetCounts() {
        // The stored items and the failure settings stay as they are; a test that reuses the
        // object must set those back itself.
        reads_ = 0;
        writes_ = 0;
        written.clear();
        removed.clear();
    }

private:
    // Mutable because `read` is const yet has to count its calls.
    mutable int reads_ = 0;
    int writes_ = 0;
};

ProviderConnection draft(const std::string& name, Authentication authentication = Authentication::bearer) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://API.example.com/v1/";
    connection.authentication = authentication;
    connection.enabled = true;
    connection.models = {{"m", true}};
    return connection;
}

// Returns the error's text, or "" when the operation succeeds. Exceptions that are not an `Error`
// pass through and fail the test.
std::string refusal(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& error) {
        return error.description();
    }
    return "";
}

class StoredProviderConnectionStoreBackupTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    // Where backups come from.
    std::shared_ptr<ProviderCredentialMemoryStore> sourceItems = std::make_shared<ProviderCredentialMemoryStore>();
    StoredProviderConnectionStore source{main, folder / "Source" / "Connections.json", sourceItems};
    // Where they are restored.
    fs::path file = folder / "Client" / "Connections.json";
    std::shared_ptr<ScriptedCredentials> items = std::make_shared<ScriptedCredentials>();
    // `reopen` uses `main`, `file` and `items`. Members are initialised in the order of their
    // declaration, so this one must stay below all three.
    std::unique_ptr<StoredProviderConnectionStore> store = reopen();

    std::unique_ptr<StoredProviderConnectionStore> reopen() { return std::make_unique<StoredProviderConnectionStore>(main, file, items); }
    // A missing file reads as "", so a snapshot can be taken before the first save and "" can
    // stand for nothing written.
    std::string fileText() const { return fs::exists(file) ? test::readFile(file) : std::string(); }

    // The items are taken straight from the memory store, so making a snapshot does not use up a
    // read number in `ScriptedCredentials`.
    struct Snapshot {
        std::vector<ProviderConnection> connections;
        std::optional<KORVELProviderTarget> target;
        std::string file;
        std::map<UUID, std::string> items;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    Snapshot snapshot() const { return {store->connections(), store->defaultTarget(), fileText(), items->memory.items}; }

    // Two keyed connections and one without authentication in the source; the first is its default.
    Payload twoKeysAndAnOpenOne() {
        const ProviderConnection a = source.save(draft("a"), "key-a");
        source.save(draft("b", Authentication::header), "key-b");
        source.save(draft("c", Authentication::none), "");
        source.setDefault(KORVELProviderTarget{a.id, "m", std::nullopt});
        return source.makeClientBackup(true);
    }
};

TEST_F(StoredProviderConnectionStoreBackupTests, ABackupCarriesPortableConfigurationsAndOnlyAskedForSecrets) {
    ProviderConnection a = source.save(draft("a"), "key-a");
    // Gives the record everything that a backup must leave behind: a fetch date, a test result and
    // model capabilities. The test and the capabilities are tied to the record itself so that the
    // save keeps them.
    a.modelsFetchedAt = Date{50};
    a.lastTest = ProviderTestResult{a.fingerprint(), "m", Date{60}, 1, true};
    a.models[0].capabilities = ProviderCapabilities::fresh("m", Date{70}, ProviderCapabilities::bindingFor(a));
    a = source.save(a, "");
    // Without this check the expectations below could pass simply because the source had nothing
    // to leave out.
    ASSERT_TRUE(a.lastTest && a.models[0].capabilities);
    const ProviderConnection b = source.save(draft("b", Authentication::header), "key-b");
    const ProviderConnection c = source.save(draft("c", Authentication::none), "");
    source.setDefault(KORVELProviderTarget{a.id, "m", std::nullopt});
    const auto sourceFile = test::readFile(folder / "Source" / "Connections.json");
    const auto sourceItemsBefore = sourceItems->items;

    const Payload plain = source.makeClientBackup(false);
    const Payload keyed = source.makeClientBackup(true);
    for (const Payload* payload : {&plain, &keyed}) {
        ASSERT_EQ(payload->entries.size(), 3u);
        for (const auto& entry : payload->entries) {
            const ProviderConnection& configuration = entry.configuration;
            EXPECT_EQ(configuration.baseURL, "https://api.example.com/v1");
            EXPECT_EQ(configuration.credentialReference, std::nullopt);
            EXPECT_EQ(configuration.modelsFetchedAt, std::nullopt);
            EXPECT_EQ(configuration.lastTest, std::nullopt);
            EXPECT_EQ(configuration.models.at(0).capabilities, std::nullopt);
        }
        EXPECT_EQ(payload->entries[0].configuration.id, a.id);  // in list order
        EXPECT_EQ(payload->entries[1].configuration.id, b.id);
        EXPECT_EQ(payload->entries[2].configuration.id, c.id);
        // The default target names the connection's current version.
        EXPECT_EQ(payload->defaultTarget, (KORVELProviderTarget{a.id, "m", a.version}));
    }
    // Making a backup only reads: the source's file and its keyring items are the same afterwards.
    EXPECT_EQ(test::readFile(folder / "Source" / "Connections.json"), sourceFile);
    EXPECT_EQ(sourceItems->items, sourceItemsBefore);
    EXPECT_EQ(sourceItems->writes, 2);  // the two saves with keys; backups write nothing
    EXPECT_FALSE(plain.containsCredentials());
    // The key travels with the identifier, normalised address, method and header name it belongs
    // to. A bearer connection carries the default header name too.
    EXPECT_EQ(keyed.entries[0].credential,
              (KORVELClientBoundCredential{a.id, "https://api.example.com/v1", Authentication::bearer, "X-API-Key", "key-a"}));
    EXPECT_EQ(keyed.entries[1].credential,
              (KORVELClientBoundCredential{b.id, "https://api.example.com/v1", Authentication::header, "X-API-Key", "key-b"}));
    EXPECT_EQ(keyed.entries[2].credential, std::nullopt);

    // A default that is no longer usable is left out.
    ProviderConnection disabled = *source.connection(a.id);
    disabled.enabled = false;
    source.save(disabled, "");
    EXPECT_EQ(source.makeClientBackup(false).defaultTarget, std::nullopt);

    // A saved item that cannot be read fails the whole backup with keys, not the one without.
    sourceItems->items.erase(*b.credentialReference);
    EXPECT_EQ(refusal([&] { (void)source.makeClientBackup(true); }), unverifiedKeyText);
    EXPECT_EQ(source.makeClientBackup(false).entries.size(), 3u);
    sourceItems->items = sourceItemsBefore;
    // With the items back the same call succeeds, so the earlier failure left nothing behind in
    // the store.
    EXPECT_EQ(refusal([&] { (void)source.makeClientBackup(true); }), "");
}

TEST_F(StoredProviderConnectionStoreBackupTests, AnUnreadableRegistryRefusesBackupAndRestore) {
    const Payload backup = twoKeysAndAnOpenOne();
    // This is valid JSON but no registry. The store has to be reopened to meet it, as the one from
    // the fixture was made before the file existed.
    test::writeFile(file, "[]");
    store = reopen();
    EXPECT_EQ(refusal([&] { (void)store->makeClientBackup(false); }), loadErrorText);
    EXPECT_EQ(refusal([&] { (void)store->restoreClientBackup(backup, true); }), loadErrorText);
    EXPECT_EQ(fileText(), "[]");
    EXPECT_TRUE(items->written.empty());
}

TEST_F(StoredProviderConnectionStoreBackupTests, WithoutAnAuthenticatedArchiveConnectionsArriveDisabledAndWithoutSecrets) {
    const Payload keyed = twoKeysAndAnOpenOne();
    // A payload that holds keys is refused as a whole when the archive is not authenticated; the
    // keys are not just dropped.
    EXPECT_EQ(refusal([&] { (void)store->restoreClientBackup(keyed, false); }), "The Client backup has unsupported or duplicate connections.");
    EXPECT_EQ(fileText(), "");

    const Payload plain = source.makeClientBackup(false);
    const KORVELClientRestoreResult result = store->restoreClientBackup(plain, false);
    // In order: three connections added, none already present, two that still need a key, and no
    // default target taken over. The connection without authentication needs no key, hence 2 and
    // not 3.
    EXPECT_EQ(result, (KORVELClientRestoreResult{3, 0, 2, false}));
    ASSERT_EQ(store->connections().size(), 3u);
    for (const ProviderConnection& restored : store->connections()) {
        EXPECT_FALSE(restored.enabled) << restored.name;
        EXPECT_EQ(restored.credentialReference, std::nullopt) << restored.name;
    }
    EXPECT_EQ(store->defaultTarget(), std::nullopt);  // its connection arrived disabled
    EXPECT_TRUE(items->written.empty());
    // A reopened store has only the file to go by, so this shows that the restored list was saved.
    EXPECT_EQ(reopen()->connections(), store->connections());
}

TEST_F(StoredProviderConnectionStoreBackupTests, AnAuthenticatedArchiveRestoresEachSecretUnderAFreshReference) {
    const Payload backup = twoKeysAndAnOpenOne();
    const KORVELClientRestoreResult result = store->restoreClientBackup(backup, true);
    EXPECT_EQ(result, (KORVELClientRestoreResult{3, 0, 0, true}));
    const std::vector<ProviderConnection> connections = store->connections();
    ASSERT_EQ(connections.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        const ProviderConnection& restored = connections[index];
        const Payload::Entry& entry = backup.entries[index];
        ProviderConnection expected = entry.configuration;
        // The reference is the one field allowed to differ, so it is copied over and the
        // comparison still covers all the others.
        expected.credentialReference = restored.credentialReference;
        EXPECT_EQ(restored, expected) << restored.name;  // identifier, version and all, enabled as backed up
        if (!entry.credential) {
            EXPECT_EQ(restored.credentialReference, std::nullopt);
            continue;
        }
        ASSERT_TRUE(restored.credentialReference.has_value());
        EXPECT_NE(restored.credentialReference, source.connection(restored.id)->credentialReference);
        // The keyring item is the whole bound credential as compact JSON, not the bare key, so its
        // destination can be checked when it is read.
        EXPECT_EQ(items->memory.items.at(*restored.credentialReference), toJSON(*entry.credential).dump());
        EXPECT_EQ(store->credential(restored, ""), entry.credential->secret);
    }
    EXPECT_EQ(store->defaultTarget(), backup.defaultTarget);
    EXPECT_EQ(reopen()->defaultTarget(), backup.defaultTarget);
    EXPECT_EQ(reopen()->connections(), store->connections());

    // Again: every identifier is there, so nothing is written and the file stays as it is.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    items->resetCounts();
    EXPECT_EQ(store->restoreClientBackup(backup, true), (KORVELClientRestoreResult{0, 3, 0, false}));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(store->connections().size(), 3u);
    EXPECT_TRUE(items->written.empty());
}

TEST_F(StoredProviderConnectionStoreBackupTests, ExistingConnectionsAndTheirDefaultAreNeverReplaced) {
    const Payload backup = twoKeysAndAnOpenOne();
    // The store already holds the backup's first connection (under other settings) and a default.
    ProviderConnection mine = backup.entries[0].configuration;
    mine.name = "mine";
    // The saved connection keeps the identifier from the backup, so the restore must recognise it
    // although its name and key differ.
    mine = store->save(mine, "my-key");
    const ProviderConnection other = store->save(draft("other", Authentication::none), "");
    const KORVELProviderTarget target{other.id, "m", std::nullopt};
    store->setDefault(target);

    // The first entry is already present and is skipped, the other two are added, and the default
    // stays because the store has one.
    EXPECT_EQ(store->restoreClientBackup(backup, true), (KORVELClientRestoreResult{2, 1, 0, false}));
    EXPECT_EQ(store->connection(mine.id), mine);
    EXPECT_EQ(store->credential(mine, ""), "my-key");
    EXPECT_EQ(store->defaultTarget(), target);
    ASSERT_EQ(store->connections().size(), 4u);
    // Existing connections keep their places, and restored ones come after them.
    EXPECT_EQ(store->connections()[0].id, mine.id);
    EXPECT_EQ(store->connections()[1].id, other.id);
}

TEST_F(StoredProviderConnectionStoreBackupTests, MoreThanThirtyTwoConnectionsAreRefusedBeforeAnythingIsWritten) {
    // 30 present and 3 in the backup would make 33. The whole restore is refused; it does not fill
    // up the two free places.
    for (int index = 0; index < 30; ++index) store->save(draft("c" + std::to_string(index), Authentication::none), "");
    const Payload backup = twoKeysAndAnOpenOne();
    const Snapshot before = snapshot();
    items->resetCounts();
    EXPECT_EQ(refusal([&] { (void)store->restoreClientBackup(backup, true); }),
              "Restoring these connections would exceed the 32-connection limit.");
    EXPECT_TRUE(snapshot() == before);
    EXPECT_TRUE(items->written.empty());
}

TEST_F(StoredProviderConnectionStoreBackupTests, ASecretNotStoredAndReadBackIdenticallyUndoesTheWholeRestore) {
    const Payload backup = twoKeysAndAnOpenOne();
    // A connection with its own item is there first, so that an undo which removed too much would
    // show.
    const ProviderConnection kept = store->save(draft("kept"), "kept-key");
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::size_t removedCount;  // the items this restore wrote
    };
    // The counts follow from each key being read back before the next is written. If the first
    // read-back fails, one item exists and one is removed; if the second differs, both exist and
    // both are removed.
    const Case cases[] = {
        {"the second write refused", [&] { items->failWriteNumber = 2; }, 1},
        {"the first read-back failing", [&] { items->failReadNumber = 1; }, 1},
        {"the second read-back differing", [&] { items->alterReadNumber = 2; }, 2},
    };
    for (const Case& c : cases) {
        items->resetCounts();
        // The settings of the previous case must be cleared before `arrange`, or two failures
        // would be active at once.
        items->failWriteNumber = items->failReadNumber = items->alterReadNumber = 0;
        c.arrange();
        const Snapshot before = snapshot();
        EXPECT_EQ(refusal([&] { (void)store->restoreClientBackup(backup, true); }), unverifiedRestoreText) << c.name;
        EXPECT_TRUE(snapshot() == before) << c.name;
        EXPECT_EQ(items->removed.size(), c.removedCount) << c.name;
        // Turning the written order round gives the removal order, so the newest item goes first.
        // The failed second write appears in neither list.
        EXPECT_EQ(std::vector<UUID>(items->written.rbegin(), items->written.rend()), items->removed) << c.name;
        EXPECT_EQ(store->maintenanceNotice(), std::nullopt) << c.name;
    }
    // `alterReadNumber` is still 2 here, but the last case used reads 1 and 2, so this third read
    // comes back unaltered.
    EXPECT_EQ(store->credential(kept, ""), "kept-key");
}

TEST_F(StoredProviderConnectionStoreBackupTests, AFailedRegistryWriteRemovesTheNewItemsNewestFirst) {
    const Payload backup = twoKeysAndAnOpenOne();
    store->save(draft("kept", Authentication::none), "");
    // The path still leads to the same file, so the snapshot can read it through the link, but the
    // store refuses to save there. The restore thus fails only after both keys are written and
    // verified.
    fs::rename(folder / "Client", folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "Client");
    const Snapshot before = snapshot();

    items->resetCounts();
    EXPECT_EQ(refusal([&] { (void)store->restoreClientBackup(backup, true); }), linkText);
    ASSERT_EQ(items->written.size(), 2u);
    EXPECT_EQ(items->removed, (std::vector<UUID>{items->written[1], items->written[0]}));
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(store->maintenanceNotice(), std::nullopt);

    // When the items cannot be removed, every removal is still tried and the notice tells.
    items->resetCounts();
    items->failRemove = true;
    // The error now speaks of the items left behind, in place of the link that caused the failure.
    EXPECT_EQ(refusal([&] { (void)store->restoreClientBackup(backup, true); }), incompleteText);
    EXPECT_EQ(items->removed, (std::vector<UUID>{items->written[1], items->written[0]}));
    EXPECT_EQ(store->maintenanceNotice(), incompleteNotice);
    // A whole snapshot would differ here, because the two items that could not be removed are
    // still in the keyring. The rest is compared piece by piece.
    EXPECT_EQ(store->connections(), before.connections);
    EXPECT_EQ(store->defaultTarget(), before.target);
    EXPECT_EQ(fileText(), before.file);
}

}  // namespace
}  // namespace korvel
