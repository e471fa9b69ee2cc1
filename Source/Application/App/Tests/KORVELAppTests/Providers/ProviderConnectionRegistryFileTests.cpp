/*
 * Checks how saved provider connections are read from and written to a JSON file, including what
 * happens when the file is unusable or the writer dies. A registry object reads the file when it
 * is built and keeps either the connections or a load error, so a test builds a new object to see
 * what is on disk. Persisting takes the complete list, goes through a temporary file and a rename,
 * and refuses links, oversize content and a file that failed to load. The crash test runs itself
 * again in a child process that kills itself after a chosen write step.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/ChildTestRun.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderConnectionRegistryFile.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
// Expected in two places: as the load error of a registry and as the reason why that registry
// refuses to persist.
const std::string loadErrorText = "Saved provider settings could not be read. The existing file is preserved; it will not be overwritten.";

// Two calls give connections with different ids, which a registry needs to load both. A copy of
// one result shares its id, and the duplicate case below relies on that.
ProviderConnection savedConnection(const std::string& name) {
    ProviderConnection connection;
    connection.name = name;
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    connection.models = {{"m", true}};
    connection.modelsFetchedAt = Date{12.5};
    return connection;
}

// Builds the file's text without `persist`, so a test can also write content that a registry must
// refuse to load.
std::string registryText(const std::vector<ProviderConnection>& connections, const std::optional<KORVELProviderTarget>& target = {}) {
    return JSONObjectWriter().field("schemaVersion", 1).field("connections", connections).optional("defaultTarget", target).take().dump();
}

// Looks at the prefix alone, so it finds a leftover whatever follows in its name.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".Connections-")) names.push_back(entry.path().filename().string());
    }
    return names;
}

class ProviderConnectionRegistryFileTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    // The folder "Client" does not exist at first, so a test can start from a missing file or put
    // something else in its place. `folder` must be declared before this member, whose initializer
    // uses it.
    fs::path file = folder / "Client" / "Connections.json";
};

TEST_F(ProviderConnectionRegistryFileTests, AnythingUnreadableLeavesTheRegistryEmptyWithTheLoadError) {
    std::vector<ProviderConnection> many;
    for (int index = 0; index < 33; ++index) many.push_back(savedConnection("c" + std::to_string(index)));
    ProviderConnection twin = savedConnection("twin");
    ProviderConnection plainHTTP = savedConnection("plain");
    // Differs from an accepted connection only in the scheme: plain http to a remote host is
    // refused. In its case it stands beside a valid connection, and the whole file is rejected,
    // not just the one entry.
    plainHTTP.baseURL = "http://api.example.com/v1";
    const std::string valid = registryText({savedConnection("a")});
    struct Case {
        std::string_view name;
        std::function<void()> write;
    };
    // Each case spoils one thing and leaves the rest valid where it can. Spaces after the JSON are
    // harmless, so the last case fails for its size alone: 2,097,153 bytes is 2 MiB plus one.
    const Case cases[] = {
        {"an empty file", [&] { test::writeFile(file, ""); }},
        {"schema version 2", [&] { test::writeFile(file, R"({"schemaVersion":2,"connections":[]})"); }},
        {"no connections", [&] { test::writeFile(file, R"({"schemaVersion":1})"); }},
        {"33 connections", [&] { test::writeFile(file, registryText(many)); }},
        {"a shared id", [&] { test::writeFile(file, registryText({twin, twin})); }},
        {"a refused endpoint", [&] { test::writeFile(file, registryText({savedConnection("a"), plainHTTP})); }},
        {"an unknown method", [&] {
             JSON json = JSON::parse(valid);
             json["connections"][0]["authentication"] = "basic";
             test::writeFile(file, json.dump());
         }},
        {"a link to a valid file", [&] {
             test::writeFile(folder / "elsewhere.json", valid);
             fs::create_directories(file.parent_path());
             fs::create_symlink(folder / "elsewhere.json", file);
         }},
        {"a folder", [&] { fs::create_directories(file); }},
        {"2,097,153 bytes", [&] { test::writeFile(file, valid + std::string(2'097'153 - valid.size(), ' ')); }},
    };
    for (const Case& c : cases) {
        // Clears what the case before left, which may be a folder or a link at the file's own
        // path.
        fs::remove_all(folder / "Client");
        c.write();
        const ProviderConnectionRegistryFile registry(file);
        EXPECT_EQ(registry.loadError(), loadErrorText) << c.name;
        EXPECT_TRUE(registry.connections().empty()) << c.name;
        EXPECT_EQ(registry.defaultTarget(), std::nullopt) << c.name;
    }
}

TEST_F(ProviderConnectionRegistryFileTests, AValidFileUpTo2MiBLoadsAsItIs) {
    // A missing file is the normal first start and no load error.
    const ProviderConnectionRegistryFile absent(file);
    EXPECT_EQ(absent.loadError(), std::nullopt);
    EXPECT_TRUE(absent.connections().empty());

    const std::vector<ProviderConnection> connections = {savedConnection("a"), savedConnection("b")};
    // This target names a connection that is not in the list. It must come back unchanged, so
    // loading does not check it against the connections.
    const KORVELProviderTarget stray{UUID::random(), "missing", std::nullopt};
    const std::string text = registryText(connections, stray);
    // Padded to exactly 2 × 1024 × 1024 = 2,097,152 bytes, the largest size that loads.
    test::writeFile(file, text + std::string(2'097'152 - text.size(), ' '));
    const ProviderConnectionRegistryFile registry(file);
    EXPECT_EQ(registry.loadError(), std::nullopt);
    EXPECT_EQ(registry.connections(), connections);
    EXPECT_EQ(registry.defaultTarget(), stray);
}

TEST_F(ProviderConnectionRegistryFileTests, PersistingWritesTheWholeFilePrivatelyAndLeavesNoTemporaryFile) {
    const ProviderConnectionRegistryFile registry(file);
    const std::vector<ProviderConnection> connections = {savedConnection("a")};
    registry.persist(connections, std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so only a plain 0600
    // passes. The folder, which `persist` had to create, must likewise be exactly 0700.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(temporaryFiles(file.parent_path()).empty());
    const JSON json = readJSON(test::readFile(file));
    EXPECT_FALSE(json.contains("defaultTarget"));
    EXPECT_EQ(json["schemaVersion"], 1);
    EXPECT_EQ(json["connections"][0]["modelsFetchedAt"], 12.5);  // seconds since 2001

    // A new object has to read the file again, so this checks what is on disk and not what was
    // handed to `persist`.
    const ProviderConnectionRegistryFile reread(file);
    EXPECT_EQ(reread.connections(), connections);
    EXPECT_EQ(reread.defaultTarget(), std::nullopt);
    const KORVELProviderTarget target{connections[0].id, "m", connections[0].version};
    reread.persist(connections, target);
    EXPECT_EQ(ProviderConnectionRegistryFile(file).defaultTarget(), target);
}

TEST_F(ProviderConnectionRegistryFileTests, PersistingRefusesLinksOversizeAndAFileItCouldNotRead) {
    const std::string linkText = "Provider storage must not be a symbolic link.";
    // Gives the refusal's text, or an empty string when nothing was thrown, which then fails the
    // comparison with the expected text.
    const auto refusal = [](const ProviderConnectionRegistryFile& registry, const std::vector<ProviderConnection>& connections) {
        const auto error = test::thrownError<ProviderClientError>([&] { registry.persist(connections, std::nullopt); });
        return error ? error->description() : "";
    };
    fs::create_directories(folder / "real");
    // Here the parent folder is the link, not the file. The empty "real" folder afterwards shows
    // that nothing was written through it.
    fs::create_symlink(folder / "real", folder / "Client");
    EXPECT_EQ(refusal(ProviderConnectionRegistryFile(file), {savedConnection("a")}), linkText);
    EXPECT_TRUE(fs::is_empty(folder / "real"));

    fs::remove(folder / "Client");
    // Built while no link is in place, so the refusal below has to come from a check made when
    // writing and not from what was found on loading.
    const ProviderConnectionRegistryFile running(file);
    running.persist({savedConnection("a")}, std::nullopt);
    test::writeFile(folder / "other.json", "{}");
    fs::remove(file);
    fs::create_symlink(folder / "other.json", file);
    EXPECT_EQ(refusal(running, {savedConnection("b")}), linkText);
    EXPECT_EQ(test::readFile(folder / "other.json"), "{}");
    fs::remove(file);

    ProviderConnection large = savedConnection("large");
    // 2000 names of at least 1100 bytes make 2,200,000 bytes, more than the 2,097,152 a file may
    // have.
    for (int index = 0; index < 2000; ++index) large.models.push_back({std::string(1100, 'm') + std::to_string(index), true});
    const auto limit = test::thrownError<ProviderClientError>([&] { running.persist({large}, std::nullopt); });
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->kind(), ProviderClientError::Case::limit);
    // The link was removed just before, so a file here could only come from the refused write.
    EXPECT_FALSE(fs::exists(file));

    test::writeFile(file, "{\"schemaVersion\":2}");
    // The broken file is a plain file that could be replaced. It is kept because the registry did
    // not understand it and would otherwise overwrite settings it had not read.
    const ProviderConnectionRegistryFile broken(file);
    EXPECT_EQ(refusal(broken, {savedConnection("a")}), loadErrorText);
    EXPECT_EQ(test::readFile(file), "{\"schemaVersion\":2}");
}

// The crash test's child: persists a new registry over the old one and is killed after the step
// named in KORVEL_REGISTRY_CRASH ("<step> <file>").
TEST_F(ProviderConnectionRegistryFileTests, AWriterKilledPartWayLeavesTheOldFileOrTheNewOneWhole) {
    // Set only in the child, which runs this same test and takes this branch instead of starting
    // children of its own.
    if (const char* crash = std::getenv("KORVEL_REGISTRY_CRASH")) {
        const std::string request(crash);
        // The step is read from one character and the file's path starts at index 2, so the number
        // of a step must have a single digit.
        const auto step = static_cast<AtomicWriteStep>(std::stoi(request.substr(0, 1)));
        ProviderConnectionRegistryFile registry(request.substr(2));
        registry.afterWriteStep = [step](AtomicWriteStep done) {
            // SIGKILL cannot be caught, so no destructor or cleanup code runs and the disk stays
            // as the step left it.
            if (done == step) ::raise(SIGKILL);
        };
        registry.persist({savedConnection("new"), savedConnection("newer")}, std::nullopt);
        // Reached only if the hook did not fire for the requested step.
        ADD_FAILURE() << "the writer outlived its step";
        return;
    }
    const std::vector<ProviderConnection> old = {savedConnection("old")};
    for (const AtomicWriteStep step : {AtomicWriteStep::temporaryWritten, AtomicWriteStep::temporarySynced, AtomicWriteStep::renamed}) {
        fs::remove_all(folder / "Client");
        ProviderConnectionRegistryFile(file).persist(old, std::nullopt);

        // The name must match this test's suite and name exactly; after renaming either, change it
        // here too.
        const int status = test::runTestInChild("ProviderConnectionRegistryFileTests.AWriterKilledPartWayLeavesTheOldFileOrTheNewOneWhole", folder / "child",
                                                {"KORVEL_REGISTRY_CRASH=" + std::to_string(static_cast<int>(step)) + " " + file.string()});
        // A child that ended in any other way, such as by a failed check, did not reach its step
        // and proves nothing about the file.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const ProviderConnectionRegistryFile after(file);
        ASSERT_EQ(after.loadError(), std::nullopt);
        const auto names = [](const std::vector<ProviderConnection>& connections) {
            std::vector<std::string> list;
            for (const auto& connection : connections) list.push_back(connection.name);
            return list;
        };
        // The rename is the turning point: before it the old list must be there in full, after it
        // the new one.
        const auto expected = step == AtomicWriteStep::renamed ? std::vector<std::string>{"new", "newer"} : std::vector<std::string>{"old"};
        EXPECT_EQ(names(after.connections()), expected) << static_cast<int>(step);
        // The killed writer may have left its temporary file behind, and that must not hinder the
        // next write.
        after.persist({savedConnection("next")}, std::nullopt);
        EXPECT_EQ(names(ProviderConnectionRegistryFile(file).connections()), std::vector<std::string>{"next"});
    }
}

TEST_F(ProviderConnectionRegistryFileTests, OnlyTheWritesOwnTemporaryNameIsATemporaryFile) {
    const std::string id = UUID::random().uuidString();
    // The generated id is in upper case and the check is strict about it, so the same name in
    // lower case must be refused.
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(ProviderConnectionRegistryFile::isTemporaryFileName(".Connections-" + id + ".tmp"));
    // The other names each miss one part: the id, the leading dot, the exact ending or the order
    // of the parts. The registry file itself must not be taken for a temporary one either.
    for (const std::string& name : {".Connections-" + lower + ".tmp", std::string(".Connections-.tmp"), "Connections-" + id + ".tmp",
                                    ".Connections-" + id + ".tmpx", ".Connections-" + id, ".Connections.json.tmp-" + id,
                                    std::string("Connections.json")}) {
        EXPECT_FALSE(ProviderConnectionRegistryFile::isTemporaryFileName(name)) << name;
    }
}

}  // namespace
}  // namespace korvel
