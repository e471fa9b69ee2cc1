#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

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
#include "Providers/ProviderKeychain.h"
#include "Providers/StoredProviderConnectionStore.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// These tests run inside their own session bus with a freshly unlocked keyring (see
// with-keyring.sh beside them), never against the user's.
const std::string service = "app.korvel.KORVELKeyringTests.provider-credentials";

ProviderConnection draft(const std::string& name) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    connection.models = {{"m", true}};
    return connection;
}

bool anyFileHolds(const fs::path& root, const std::string& bytes) {
    if (!fs::exists(root)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && test::readFile(entry.path()).find(bytes) != std::string::npos) return true;
    }
    return false;
}

TEST(StoredProviderConnectionStoreKeyringTests, TheSecretComesBackOnlyThroughTheStore) {
    test::TemporaryFolder folder;
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const test::ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "Config").c_str());
    fs::create_directories(folder / "Config");
    std::mutex mutex;
    std::vector<std::string> logged;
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
    StoredProviderConnectionStore reopened(main, file, keychain);
    EXPECT_EQ(reopened.credential(*reopened.connection(saved.id), ""), secret);
    ProviderConnection moved = saved;
    moved.baseURL = "https://other.example.com/v1";
    EXPECT_THROW((void)reopened.credential(moved, ""), ProviderClientError);

    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(anyFileHolds(folder / "Root", secret));
    EXPECT_FALSE(anyFileHolds(folder / "Config", secret));
    reopened.deleteConnection(saved.id);
    EXPECT_EQ(reopened.maintenanceNotice(), std::nullopt);
    EXPECT_THROW((void)keychain->read(*saved.credentialReference), ProviderClientError);
    Logger::setSinkForTesting({});
    for (const std::string& line : logged) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(StoredProviderConnectionStoreKeyringTests, ABackupWithKeysRestoresIntoAFreshStoreEndToEnd) {
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    auto keychain = std::make_shared<ProviderKeychain>(service);
    StoredProviderConnectionStore source(main, folder / "Old" / "Connections.json", keychain);
    const ProviderConnection a = source.save(draft("a"), "secret-a");
    ProviderConnection headerDraft = draft("b");
    headerDraft.authentication = ProviderConnection::Authentication::header;
    headerDraft.baseURL = "https://other.example.com/v1";
    const ProviderConnection b = source.save(headerDraft, "secret-b");
    source.setDefault(KORVELProviderTarget{a.id, "m", a.version});
    const KORVELClientConnectionsBackupPayload backup = source.makeClientBackup(true);

    StoredProviderConnectionStore restored(main, folder / "New" / "Connections.json", keychain);
    EXPECT_EQ(restored.restoreClientBackup(backup, true), (KORVELClientRestoreResult{2, 0, 0, true}));
    EXPECT_EQ(restored.credential(*restored.connection(a.id), ""), "secret-a");
    EXPECT_EQ(restored.credential(*restored.connection(b.id), ""), "secret-b");
    EXPECT_NE(restored.connection(a.id)->credentialReference, a.credentialReference);
    EXPECT_EQ(restored.defaultTarget(), (KORVELProviderTarget{a.id, "m", a.version}));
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
    fs::create_directories(archive.parent_path());
    KORVELClientConnectionsArchive::write(source.makeClientBackup(true), archive, std::string("correct horse battery"));
    EXPECT_EQ(test::readFile(archive).find("secret-archive"), std::string::npos) << "the keys are sealed";

    const auto read = KORVELClientConnectionsArchive::decode(KORVELClientConnectionsArchive::readFile(archive), std::string("correct horse battery"));
    ASSERT_TRUE(read.archiveAuthenticated);
    StoredProviderConnectionStore restored(main, folder / "New" / "Connections.json", keychain);
    EXPECT_EQ(restored.restoreClientBackup(read.payload, read.archiveAuthenticated), (KORVELClientRestoreResult{2, 0, 0, false}));
    EXPECT_EQ(restored.credential(*restored.connection(a.id), ""), "secret-archive-a");
    EXPECT_EQ(restored.credential(*restored.connection(b.id), ""), "secret-archive-b");
    EXPECT_TRUE(restored.connection(a.id)->enabled);
    for (const ProviderConnection& connection : restored.connections()) restored.deleteConnection(connection.id);
    for (const ProviderConnection& connection : source.connections()) source.deleteConnection(connection.id);
}

// The crash test's child, exec'd so that it opens its own D-Bus connection: saves a new key over
// the connection in the registry and is killed after the step named in KORVEL_STORE_CRASH
// ("<step> <file>").
TEST(StoredProviderConnectionStoreKeyringTests, ASaveKilledPartWayLeavesAConnectionWhoseCredentialWorks) {
    if (const char* crash = std::getenv("KORVEL_STORE_CRASH")) {
        const std::string request(crash);
        const auto step = static_cast<StoredProviderConnectionStore::SaveStep>(std::stoi(request.substr(0, 1)));
        OwningThreadExecutor main;
        StoredProviderConnectionStore store(main, request.substr(2), std::make_shared<ProviderKeychain>(service));
        store.afterSaveStep = [step](StoredProviderConnectionStore::SaveStep done) {
            if (done == step) ::raise(SIGKILL);
        };
        ProviderConnection edit = store.connections().at(0);
        edit.name = "new";
        store.save(edit, "new-secret");
        ADD_FAILURE() << "the save outlived its step";
        return;
    }
    using Step = StoredProviderConnectionStore::SaveStep;
    test::TemporaryFolder folder;
    const fs::path file = folder / "Client" / "Connections.json";
    auto keychain = std::make_shared<ProviderKeychain>(service);
    OwningThreadExecutor main;
    for (const Step step : {Step::credentialWritten, Step::registryTemporaryWritten, Step::registryReplaced}) {
        fs::remove_all(folder / "Client");
        const ProviderConnection old = StoredProviderConnectionStore(main, file, keychain).save(draft("old"), "old-secret");

        const int status = test::runTestInChild("StoredProviderConnectionStoreKeyringTests.ASaveKilledPartWayLeavesAConnectionWhoseCredentialWorks", folder / "child",
                                                {"KORVEL_STORE_CRASH=" + std::to_string(static_cast<int>(step)) + " " + file.string()});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        StoredProviderConnectionStore after(main, file, keychain);
        ASSERT_EQ(after.loadError(), std::nullopt);
        ASSERT_EQ(after.connections().size(), 1u);
        const ProviderConnection survivor = after.connections()[0];
        const bool replaced = step == Step::registryReplaced;
        EXPECT_EQ(survivor.name, replaced ? "new" : "old") << static_cast<int>(step);
        EXPECT_EQ(after.credential(survivor, ""), replaced ? "new-secret" : "old-secret") << static_cast<int>(step);
        // The killed save may leave its new item, or the retired one, behind; nothing reads them.
        after.deleteConnection(survivor.id);
        if (replaced) {
            keychain->remove(*old.credentialReference);
        }
    }
}

}  // namespace
}  // namespace korvel
