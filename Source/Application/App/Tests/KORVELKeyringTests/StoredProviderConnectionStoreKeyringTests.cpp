/*
 * Runs StoredProviderConnectionStore over a live keyring and a registry file in a temporary
 * folder, and checks that the two stay in step. A save puts the secret in the keyring and leaves
 * the registry with a reference to it; the tests then open another store over the same file, or
 * over a restored backup, and read the secret back through that. Two tests run themselves again in
 * a child process, which takes its orders from an environment variable and dies by SIGKILL
 * part-way, so that the parent can inspect what is left. Keyring items outlive the temporary
 * folder, so connections are deleted through the store and not merely dropped with their files.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Backup/KORVELClientConnectionsArchive.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELTestSupport/ChildTestRun.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/ProviderKeychain.h"
#include "Providers/StoredProviderConnectionStore.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// These tests run inside their own session bus with a freshly unlocked keyring (see
// with-keyring.sh beside them), never against the user's.
const std::string service = "app.korvel.KORVELKeyringTests.provider-credentials";

// The draft sets no credentialReference. The copy that save() returns carries it, so tests keep
// that result and not the draft.
ProviderConnection draft(const std::string& name) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    connection.models = {{"m", true}};
    return connection;
}

// Looks for the bytes verbatim in each regular file below root. A missing root answers false,
// because the directory iterator would throw on it; a caller that wants proof of absence must
// therefore check that something was written.
bool anyFileHolds(const fs::path& root, const std::string& bytes) {
    if (!fs::exists(root)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && test::readFile(entry.path()).find(bytes) != std::string::npos) return true;
    }
    return false;
}

TEST(StoredProviderConnectionStoreKeyringTests, TheSecretComesBackOnlyThroughTheStore) {
    test::TemporaryFolder folder;
    // Set before KORVELStoragePaths::root() is called below, so that the registry lands in this
    // folder and the later search of Root covers it.
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const test::ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "Config").c_str());
    fs::create_directories(folder / "Config");
    std::mutex mutex;
    std::vector<std::string> logged;
    // The sink holds references to mutex and logged, so it has to be taken out again before they
    // go out of scope. The message is copied because a string_view need not outlive the call.
    Logger::setSinkForTesting([&](Logger::Level, std::string_view, std::string_view, std::string_view message) {
        const std::lock_guard lock(mutex);
        logged.emplace_back(message);
    });

    const std::string secret = "sk-keyring-9f2c41d7e0";
    OwningThreadExecutor main;
    const fs::path file = KORVELStoragePaths::root() / "Client" / "Connections.json";
    auto keychain = std::make_shared<ProviderKeychain>(service);
    StoredProviderConnectionStore store(main, file, keychain);
    const ProviderConnection saved = store.save(draft("a"), secret);
    EXPECT_EQ(store.credential(saved, ""), secret);
    // A second store over the same file shares no memory of the save with the first: it has to
    // find the connection in the registry and the secret through its reference.
    StoredProviderConnectionStore reopened(main, file, keychain);
    EXPECT_EQ(reopened.credential(*reopened.connection(saved.id), ""), secret);
    // Same id and same reference, but another host. The key was saved for api.example.com, so
    // asking for it on behalf of other.example.com has to throw and not hand it over.
    ProviderConnection moved = saved;
    moved.baseURL = "https://other.example.com/v1";
    EXPECT_THROW((void)reopened.credential(moved, ""), ProviderClientError);

    // Without a registry on disk the two searches below would pass merely because there was
    // nothing to search.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(anyFileHolds(folder / "Root", secret));
    EXPECT_FALSE(anyFileHolds(folder / "Config", secret));
    reopened.deleteConnection(saved.id);
    EXPECT_EQ(reopened.maintenanceNotice(), std::nullopt);
    // The saved copy still carries its reference after the deletion, so the keychain can be asked
    // directly: the item itself must be gone, not just the registry's mention of it.
    EXPECT_THROW((void)keychain->read(*saved.credentialReference), ProviderClientError);
    // Detaches the sink first, so nothing appends to logged while the loop reads it without the
    // lock.
    Logger::setSinkForTesting({});
    for (const std::string& line : logged) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(StoredProviderConnectionStoreKeyringTests, ABackupWithKeysRestoresIntoAFreshStoreEndToEnd) {
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    auto keychain = std::make_shared<ProviderKeychain>(service);
    StoredProviderConnectionStore source(main, folder / "Old" / "Connections.json", keychain);
    const ProviderConnection a = source.save(draft("a"), "secret-a");
    // The second connection differs in authentication and host, so the round trip covers more than
    // the default shape.
    ProviderConnection headerDraft = draft("b");
    headerDraft.authentication = ProviderConnection::Authentication::header;
    headerDraft.baseURL = "https://other.example.com/v1";
    const ProviderConnection b = source.save(headerDraft, "secret-b");
    source.setDefault(KORVELProviderTarget{a.id, "m", a.version});
    const KORVELClientConnectionsBackupPayload backup = source.makeClientBackup(true);

    StoredProviderConnectionStore restored(main, folder / "New" / "Connections.json", keychain);
    // The last field is true here, where the source has a default target, and false in the archive
    // test below, where none was set.
    EXPECT_EQ(restored.restoreClientBackup(backup, true), (KORVELClientRestoreResult{2, 0, 0, true}));
    EXPECT_EQ(restored.credential(*restored.connection(a.id), ""), "secret-a");
    EXPECT_EQ(restored.credential(*restored.connection(b.id), ""), "secret-b");
    // Both stores use the same keychain service. A restored connection needs an item of its own,
    // or deleting it from one store would take the key away from the other.
    EXPECT_NE(restored.connection(a.id)->credentialReference, a.credentialReference);
    // The id and version come through the restore unchanged, so a target made against the source
    // still fits; only the credential reference is new.
    EXPECT_EQ(restored.defaultTarget(), (KORVELProviderTarget{a.id, "m", a.version}));
    // Each store deletes its own connections, since the two hold separate items for the same ids.
    // The notice is read afterwards so that it covers these removals too.
    for (const ProviderConnection& connection : restored.connections()) restored.deleteConnection(connection.id);
    for (const ProviderConnection& connection : source.connections()) source.deleteConnection(connection.id);
    EXPECT_EQ(restored.maintenanceNotice(), std::nullopt);
}

TEST(StoredProviderConnectionStoreKeyringTests, ASealedArchiveOfTwoKeyedConnectionsRestoresTheirKeysIntoAnotherStore) {
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    auto keychain = std::make_shared<ProviderKeychain>(service);
    StoredProviderConnectionStore source(main, folder / "Old" / "Connections.json", keychain);
    const ProviderConnection a = source.save(draft("a"), "secret-archive-a");
    ProviderConnection other = draft("b");
    other.baseURL = "https://other.example.com/v1";
    const ProviderConnection b = source.save(other, "secret-archive-b");
    const fs::path archive = folder / "Out" / "KORVEL-Client-Connections-20250102-030405.korvelclientbackup";
    // The folder is made by the test before the archive is written into it.
    fs::create_directories(archive.parent_path());
    KORVELClientConnectionsArchive::write(source.makeClientBackup(true), archive, std::string("correct horse battery"));
    // "secret-archive" is the common start of both keys, so this one search covers
    // "secret-archive-a" and "secret-archive-b".
    EXPECT_EQ(test::readFile(archive).find("secret-archive"), std::string::npos) << "the keys are sealed";

    const auto read = KORVELClientConnectionsArchive::decode(KORVELClientConnectionsArchive::readFile(archive), std::string("correct horse battery"));
    // An assertion and not an expectation, because the flag is passed on to restoreClientBackup
    // and the checks after it depend on the keys being restored.
    ASSERT_TRUE(read.archiveAuthenticated);
    StoredProviderConnectionStore restored(main, folder / "New" / "Connections.json", keychain);
    EXPECT_EQ(restored.restoreClientBackup(read.payload, read.archiveAuthenticated), (KORVELClientRestoreResult{2, 0, 0, false}));
    EXPECT_EQ(restored.credential(*restored.connection(a.id), ""), "secret-archive-a");
    EXPECT_EQ(restored.credential(*restored.connection(b.id), ""), "secret-archive-b");
    // The draft was enabled, and a restore from an authenticated archive must not switch it off.
    EXPECT_TRUE(restored.connection(a.id)->enabled);
    for (const ProviderConnection& connection : restored.connections()) restored.deleteConnection(connection.id);
    for (const ProviderConnection& connection : source.connections()) source.deleteConnection(connection.id);
}

// The crash test's child, exec'd so that it opens its own D-Bus connection: saves a new key over
// the connection in the registry and is killed after the step named in KORVEL_STORE_CRASH
// ("<step> <file>").
TEST(StoredProviderConnectionStoreKeyringTests, ASaveKilledPartWayLeavesAConnectionWhoseCredentialWorks) {
    // One test body plays both parts: with the variable set it is the child, without it the
    // parent. The child branch has to return before the parent's code, or it would start children
    // of its own.
    if (const char* crash = std::getenv("KORVEL_STORE_CRASH")) {
        const std::string request(crash);
        // The step is read as exactly one digit and the path starts at index 2: "1
        // /tmp/Connections.json" gives step 1 and "/tmp/Connections.json". A step value of 10 or
        // more would not fit this format.
        const auto step = static_cast<StoredProviderConnectionStore::SaveStep>(std::stoi(request.substr(0, 1)));
        OwningThreadExecutor main;
        StoredProviderConnectionStore store(main, request.substr(2), std::make_shared<ProviderKeychain>(service));
        // Installed before the save so that it sees each reported step. SIGKILL cannot be caught,
        // so no destructor or clean-up runs and the disk and keyring stay as they were at that
        // step.
        store.afterSaveStep = [step](StoredProviderConnectionStore::SaveStep done) {
            if (done == step) ::raise(SIGKILL);
        };
        // The edit starts from the stored connection and keeps its id, so the save replaces that
        // entry instead of adding a second one.
        ProviderConnection edit = store.connections().at(0);
        edit.name = "new";
        store.save(edit, "new-secret");
        // Reached only when the hook never matched. The child then ends without the signal, and
        // the parent's status check fails as well.
        ADD_FAILURE() << "the save outlived its step";
        return;
    }
    using Step = StoredProviderConnectionStore::SaveStep;
    test::TemporaryFolder folder;
    const fs::path file = folder / "Client" / "Connections.json";
    auto keychain = std::make_shared<ProviderKeychain>(service);
    OwningThreadExecutor main;
    for (const Step step : {Step::credentialWritten, Step::registryTemporaryWritten, Step::registryReplaced}) {
        // Each round starts without a registry, so the single connection expected below is the one
        // saved in this round.
        fs::remove_all(folder / "Client");
        // The store is a temporary that is gone at the end of the statement, before the child
        // opens the same file. The returned copy keeps the old reference for the clean-up.
        const ProviderConnection old = StoredProviderConnectionStore(main, file, keychain).save(draft("old"), "old-secret");

        // The name must match this test's suite and name exactly, so a rename has to be made here
        // too.
        const int status = test::runTestInChild("StoredProviderConnectionStoreKeyringTests.ASaveKilledPartWayLeavesAConnectionWhoseCredentialWorks", folder / "child",
                                                {"KORVEL_STORE_CRASH=" + std::to_string(static_cast<int>(step)) + " " + file.string()});
        // Only death by SIGKILL shows that the child reached its step; any other ending would make
        // the checks below meaningless.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        StoredProviderConnectionStore after(main, file, keychain);
        ASSERT_EQ(after.loadError(), std::nullopt);
        ASSERT_EQ(after.connections().size(), 1u);
        const ProviderConnection survivor = after.connections()[0];
        // Replacing the registry is the point where the change takes effect. Killed after
        // credentialWritten or registryTemporaryWritten, the old file still names the old key;
        // killed after registryReplaced, the new file names the new one. Name and secret must
        // change together.
        const bool replaced = step == Step::registryReplaced;
        EXPECT_EQ(survivor.name, replaced ? "new" : "old") << static_cast<int>(step);
        EXPECT_EQ(after.credential(survivor, ""), replaced ? "new-secret" : "old-secret") << static_cast<int>(step);
        // The killed save may leave its new item, or the retired one, behind; nothing reads them.
        after.deleteConnection(survivor.id);
        // After the replacement the registry no longer names the old item, so deleting the
        // survivor cannot reach it; the parent removes it through the reference it kept.
        if (replaced) {
            keychain->remove(*old.credentialReference);
        }
    }
}

// The keyring with a kill point: the process dies right after its `killAfterWrite`-th write, or
// right before its first removal when `killBeforeRemove` is set.
class KillingKeychain final : public ProviderCredentialStoring {
public:
    explicit KillingKeychain(std::string serviceName) : inner_(std::move(serviceName)) {}
    // Counted from construction, not from the moment it is set, so earlier writes have to be
    // included. Zero never matches, because the count is already 1 at the first comparison.
    int killAfterWrite = 0;
    bool killBeforeRemove = false;

    std::string read(const UUID& reference) const override { return inner_.read(reference); }
    // Writes first and dies afterwards, so the item that triggers the kill is in the keyring. A
    // write that throws is not counted.
    void write(std::string_view text, const UUID& reference) override {
        inner_.write(text, reference);
        if (++writes_ == killAfterWrite) ::raise(SIGKILL);
    }
    // Dies before passing the call on, so the item that was to be removed stays in the keyring.
    void remove(const UUID& reference) override {
        if (killBeforeRemove) ::raise(SIGKILL);
        inner_.remove(reference);
    }
    std::vector<UUID> references() const override { return inner_.references(); }
    std::string scope() const override { return inner_.scope(); }

private:
    ProviderKeychain inner_;
    int writes_ = 0;
};

// Takes a copy, so the caller's list keeps its order. It lets two lists be compared as sets,
// without relying on the order in which items or connections are listed.
std::vector<UUID> sorted(std::vector<UUID> references) {
    std::sort(references.begin(), references.end());
    return references;
}

// The crash test's child, exec'd so that it opens its own D-Bus connection. KORVEL_ORPHAN_CRASH
// is "<scenario> <service> <file>": it builds the scenario's connections under that service and
// is killed part-way through its change.
TEST(StoredProviderConnectionStoreKeyringTests, AKilledChangeLeavesNoItemThatNoConnectionNamesForTheNextStart) {
    if (const char* crash = std::getenv("KORVEL_ORPHAN_CRASH")) {
        const std::string request(crash);
        // Splits at the first two spaces and takes the rest as the path, which may contain spaces
        // while the other two may not. "delete svc /tmp/a b" has spaces at 6 and 10, giving
        // "delete", "svc" and "/tmp/a b".
        const std::size_t first = request.find(' ');
        const std::size_t second = request.find(' ', first + 1);
        const std::string scenario = request.substr(0, first);
        const std::string serviceName = request.substr(first + 1, second - first - 1);
        const fs::path file = request.substr(second + 1);
        OwningThreadExecutor main;
        auto keychain = std::make_shared<KillingKeychain>(serviceName);
        StoredProviderConnectionStore store(main, file, keychain);
        // These two saves are the keychain's writes 1 and 2; the kill points below count on that.
        const ProviderConnection kept = store.save(draft("kept"), "kept-secret");
        ProviderConnection other = draft("other");
        other.baseURL = "https://other.example.com/v1";
        const ProviderConnection changed = store.save(other, "old-secret");
        if (scenario == "replace") {
            // Write 3 is the edit's new key. The process dies with that key stored and the
            // registry still naming the old one.
            keychain->killAfterWrite = 3;
            ProviderConnection edit = changed;
            edit.name = "new";
            store.save(edit, "new-secret");
        } else if (scenario == "delete") {
            // The store asks for the removal once the connection has left the registry, so the
            // kill leaves an item that no connection names.
            keychain->killBeforeRemove = true;
            store.deleteConnection(changed.id);
        } else if (scenario == "restore") {
            // A backup of three keyed connections from a store of another scope.
            StoredProviderConnectionStore source(main, file.parent_path() / "Source" / "Connections.json",
                                                 std::make_shared<ProviderCredentialMemoryStore>());
            // These saves go to a memory store, so they do not advance the killing keychain's
            // count.
            for (const char* name : {"r1", "r2", "r3"}) {
                ProviderConnection restored = draft(name);
                restored.baseURL = std::string("https://") + name + ".example.com/v1";
                source.save(restored, std::string("secret-") + name);
            }
            keychain->killAfterWrite = 4;  // two items of the restore after the two above
            // Writes 3 and 4 store two of the three restored keys. The process dies there, before
            // the third key and before the registry mentions any restored connection.
            store.restoreClientBackup(source.makeClientBackup(true), true);
        }
        (void)kept;
        ADD_FAILURE() << "the change outlived its kill point";
        return;
    }
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    for (const std::string scenario : {"replace", "delete", "restore"}) {
        // A service of the scenario's own, so this process's first store over it is the one that
        // starts after the kill.
        const std::string scenarioService = service + "." + scenario + "-" + UUID::random().uuidString();
        const fs::path file = folder / scenario / "Client" / "Connections.json";
        const int status = test::runTestInChild("StoredProviderConnectionStoreKeyringTests.AKilledChangeLeavesNoItemThatNoConnectionNamesForTheNextStart",
                                                folder / "child", {"KORVEL_ORPHAN_CRASH=" + scenario + " " + scenarioService + " " + file.string()});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << scenario << " " << status;
        auto keychain = std::make_shared<ProviderKeychain>(scenarioService);
        // Replaced: both keys of the edited connection; deleted: the deleted connection's key;
        // restored: two keys of connections never written.
        const std::size_t leftBehind = scenario == "replace" ? 3u : scenario == "delete" ? 2u : 4u;
        // Counted before a store is opened over this service, because opening one is what clears
        // the leftovers away.
        ASSERT_EQ(keychain->references().size(), leftBehind) << scenario;

        // Constructing the store is the next start that the test's name speaks of: it has to load
        // the registry and remove the items it does not name.
        StoredProviderConnectionStore after(main, file, keychain);
        ASSERT_EQ(after.loadError(), std::nullopt);
        EXPECT_EQ(after.maintenanceNotice(), std::nullopt);
        std::vector<UUID> named;
        for (const ProviderConnection& connection : after.connections()) {
            // Checked before the reference is dereferenced on the next line.
            ASSERT_TRUE(connection.credentialReference) << scenario;
            named.push_back(*connection.credentialReference);
            EXPECT_NO_THROW((void)after.credential(connection, "")) << scenario << " " << connection.name;
        }
        // Equality works in both directions: no item is left without a connection, and no
        // connection has lost its item.
        EXPECT_EQ(sorted(keychain->references()), sorted(named)) << scenario;
        // The killed deletion had already taken effect in the registry, leaving one. The killed
        // restore had not, so just the two original connections remain.
        EXPECT_EQ(after.connections().size(), scenario == "delete" ? 1u : 2u) << scenario;
        for (const ProviderConnection& connection : after.connections()) after.deleteConnection(connection.id);
        EXPECT_TRUE(keychain->references().empty()) << scenario;
    }
}

TEST(StoredProviderConnectionStoreKeyringTests, ARegistryThatFailsToLoadRemovesNoItem) {
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    // A service of its own makes this the first store over it, so the clean-up at start would have
    // its chance to run.
    const std::string unreadableService = service + ".unreadable-" + UUID::random().uuidString();
    auto keychain = std::make_shared<ProviderKeychain>(unreadableService);
    const UUID item = UUID::random();
    // No connection names this item, so a start with a readable registry would remove it.
    keychain->write("{}", item);
    const fs::path file = folder / "Client" / "Connections.json";
    // The array and object are never closed, so parsing fails.
    test::writeFile(file, "{\"schemaVersion\":1,\"connections\":[");

    StoredProviderConnectionStore store(main, file, keychain);
    EXPECT_NE(store.loadError(), std::nullopt);
    // A registry that cannot be read does not tell which items are still in use; removing the
    // unnamed ones now would destroy keys that a repaired file still needs.
    EXPECT_EQ(keychain->references(), std::vector<UUID>{item});
    // No connection leads to this item, so the test has to remove it itself.
    keychain->remove(item);
}

}  // namespace
}  // namespace korvel
