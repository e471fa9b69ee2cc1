/*
 * Drives one repository over a JSON file in a temporary folder and checks both what its calls
 * return and the bytes left on disk. Sessions built in memory go in through save and come back
 * through sessions(), so expected values first pass through roundedTimes, which drops the
 * fractions the file cannot hold. Saves and deletes build on what is already in the file, which is
 * why content that fails to read has to stop them before they write. The last tests cover four
 * threads sharing one object, and a child process killed in the middle of a write.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "KORVELCore/Stores/JSONSessionRepository.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using korvel::test::TemporaryFolder;

namespace {

// 2025-03-01T09:30:00Z plus a fraction the file cannot keep.
constexpr double march1st = 762514200.0;

// Each call draws new random ids, so two sessions with the same title are still two records. Only
// createdAt carries a fraction; updatedAt and the turn's time are already whole seconds.
KORVELSession session(std::string title, std::string turnText = "Hello") {
    KORVELSession result;
    result.id = UUID::random();
    result.title = std::move(title);
    result.createdAt = Date{march1st + 0.75};
    result.updatedAt = Date{march1st + 60};
    KORVELTurn turn;
    turn.id = UUID::random();
    turn.requestID = UUID::random();
    turn.text = std::move(turnText);
    turn.createdAt = Date{march1st};
    result.turns = {turn};
    return result;
}

// What a Session looks like once it went through the file: times in whole seconds.
KORVELSession roundedTimes(KORVELSession value) {
    // Formatting and parsing back cuts the fraction rather than rounding to the nearest second:
    // 762514200.75 becomes 762514200, not 762514201.
    value.createdAt = Date::parseISO8601(value.createdAt.iso8601()).value();
    value.updatedAt = Date::parseISO8601(value.updatedAt.iso8601()).value();
    for (auto& turn : value.turns) turn.createdAt = Date::parseISO8601(turn.createdAt.iso8601()).value();
    return value;
}

std::vector<std::string> titles(const std::vector<KORVELSession>& sessions) {
    std::vector<std::string> result;
    for (const auto& item : sessions) result.push_back(item.title);
    return result;
}

}  // namespace

TEST(JSONSessionRepository, MissingFileListsEmptyAndCreatesNothing) {
    TemporaryFolder folder;
    JSONSessionRepository repository(folder / "a/b/sessions.json");
    EXPECT_TRUE(repository.sessions().empty());
    // Looking for the topmost folder is enough, since neither b nor the file can exist without it.
    EXPECT_FALSE(std::filesystem::exists(folder / "a"));
}

TEST(JSONSessionRepository, DeleteOnMissingFileWritesAnEmptyArray) {
    TemporaryFolder folder;
    const auto file = folder / "nested/deeper/sessions.json";
    JSONSessionRepository repository(file);
    repository.deleteSession(UUID::random());
    EXPECT_EQ(readJSON(readWholeFile(file)), JSON::array());
    // The mask keeps the nine read, write and execute bits, so the check asks for exactly 0600: no
    // access for group or others.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(JSONSessionRepository, SaveReplacesInPlaceAppendsAndDeleteRemovesEveryMatch) {
    TemporaryFolder folder;
    const auto file = folder / "sessions.json";
    JSONSessionRepository repository(file);
    auto a = session("A"), b = session("B"), c = session("C");
    repository.save(a);
    repository.save(b);
    repository.save(c);
    b.title = "B edited";
    // The edited copy has kept its id, and that is what makes this save replace the second entry
    // instead of adding a fourth.
    repository.save(b);
    const auto listed = repository.sessions();
    EXPECT_EQ(titles(listed), (std::vector<std::string>{"A", "B edited", "C"}));
    EXPECT_EQ(listed[1], roundedTimes(b));
    EXPECT_NE(listed[1], b);  // the fraction of a second is gone

    // A file written by someone else with a repeated id: delete removes both.
    auto twin = roundedTimes(a);
    twin.title = "A twin";
    // Written past the repository on purpose: saving the twin would replace the first record with
    // that id, and the file would never hold two of them.
    writeFileAtomically(file, encodeSessionFile({roundedTimes(a), listed[1], twin}));
    repository.deleteSession(a.id);
    EXPECT_EQ(titles(repository.sessions()), std::vector<std::string>{"B edited"});
}

TEST(JSONSessionRepository, FileIsIndentedSortedWithWholeSecondTimes) {
    TemporaryFolder folder;
    const auto file = folder / "sessions.json";
    JSONSessionRepository repository(file);
    // The slash in the title is there because a JSON writer may also spell it "\/"; the search for
    // the title below passes only when it is left plain.
    repository.save(session("Trip / plans"));
    const std::string text = readWholeFile(file);
    EXPECT_NE(text.find("\"createdAt\": \"2025-03-01T09:30:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"updatedAt\": \"2025-03-01T09:31:00Z\""), std::string::npos);
    // One string pins three things: two spaces of indentation per level, empty lists being written
    // out, and attachmentRejections coming first in key order.
    EXPECT_NE(text.find("\n  {\n    \"attachmentRejections\": []"), std::string::npos);
    EXPECT_NE(text.find("Trip / plans"), std::string::npos);
    const JSON document = readJSON(text);
    ASSERT_TRUE(document.is_array());
    EXPECT_TRUE(document[0]["turns"][0]["createdAt"].is_string());
    std::vector<std::string> keys;
    for (const auto& [key, value] : document[0].items()) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Keys appear in the text in that order too.
    EXPECT_LT(text.find("\"createdAt\""), text.find("\"id\""));
    // find returns the first hit, which is the session's own key and not one of a turn's, because
    // "turns" sorts after "title".
    EXPECT_LT(text.find("\"id\""), text.find("\"title\""));
}

TEST(JSONSessionRepository, UnreadableContentFailsEveryOperationAndIsKept) {
    TemporaryFolder folder;
    const auto file = folder / "sessions.json";
    // In order: an empty file, a top level that is not an array, an id of the wrong type, and an
    // array cut short. An empty file is not treated like a missing one.
    const std::string contents[] = {"", "{}", "[{\"id\":1}]", "[1,2"};
    for (const auto& content : contents) {
        korvel::test::writeFile(file, content);
        JSONSessionRepository repository(file);
        EXPECT_THROW(repository.sessions(), Error) << content;
        // Save has to read the old list before it writes. If it took unreadable content for an
        // empty list, the new session would replace whatever the file held.
        EXPECT_THROW(repository.save(session("new")), Error) << content;
        EXPECT_THROW(repository.deleteSession(UUID::random()), Error) << content;
        EXPECT_EQ(readWholeFile(file), content);
    }
    // Numbers are not the file's time form.
    korvel::test::writeFile(file, R"([{"id":"0A1B2C3D-0000-4000-8000-000000000001","title":"x","createdAt":1,)"
                                  R"("updatedAt":1,"isPinned":false,"isArchived":false}])");
    EXPECT_THROW(JSONSessionRepository(file).sessions(), DecodingError);
}

// Only a missing file lists as empty; a path that cannot be examined is an error, so a save never
// replaces a store it could not read.
TEST(JSONSessionRepository, UnexaminablePathIsAnErrorNotAnEmptyList) {
    TemporaryFolder folder;
    korvel::test::writeFile(folder / "plain-file", "x");
    // The parent here is a regular file, so the lookup fails with "not a directory".
    // std::filesystem::exists answers false for that, just as for a missing file, so a plain
    // exists check could not tell the two apart.
    JSONSessionRepository underFile(folder / "plain-file" / "sessions.json");
    EXPECT_THROW(underFile.sessions(), FileError);
    EXPECT_THROW(underFile.save(session("A")), FileError);

    if (::geteuid() == 0) return;  // root searches any folder
    const auto locked = folder / "locked";
    std::filesystem::create_directories(locked);
    // Without search permission on the folder, nobody but root can find out whether sessions.json
    // is in it.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    JSONSessionRepository repository(locked / "sessions.json");
    EXPECT_THROW(repository.sessions(), FileError);
    EXPECT_THROW(repository.deleteSession(UUID::random()), FileError);
    // Owner access is given back so that the folder can be searched and cleared again. The checks
    // above are EXPECTs, which carry on after a failure, so this line is still reached.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(JSONSessionRepository, InvalidUTF8FailsToEncodeAndKeepsTheFile) {
    TemporaryFolder folder;
    const auto file = folder / "sessions.json";
    JSONSessionRepository repository(file);
    repository.save(session("A"));
    const std::string before = readWholeFile(file);
    // The byte FF never occurs in UTF-8. The space after it matters too: a hex escape takes in
    // every hex digit that follows, and the space ends it.
    EXPECT_THROW(repository.save(session("bad \xFF title")), EncodingError);
    EXPECT_EQ(readWholeFile(file), before);
}

TEST(JSONSessionRepository, ConcurrentSavesOnOneObjectAreSerialised) {
    TemporaryFolder folder;
    JSONSessionRepository repository(folder / "sessions.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Every save reads the list, changes it and writes it back. Two of them overlapping
            // would lose a session, and the count below would fall short of 4 x 10 = 40.
            for (int i = 0; i < 10; ++i) repository.save(session("s" + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(repository.sessions().size(), 40u);
}

// A writer killed at any moment leaves the old file or a new one whole, never a mix.
TEST(JSONSessionRepository, ProcessKilledDuringWritesLeavesAWholeFile) {
    TemporaryFolder folder;
    const auto file = folder / "sessions.json";
    JSONSessionRepository(file).save(session("original"));

    // The child uses this pipe to report that its first save has finished.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked before this test starts any thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // Nothing may escape from the child, or a second copy of the test runner would carry on.
        // It leaves through _exit, which skips exit handlers and the flushing of buffers inherited
        // from the parent.
        try {
            JSONSessionRepository repository(file);
            // Several megabytes per write, so the kill lands inside one.
            auto big = session("big", std::string(4 << 20, 'x'));
            // The loop has no end of its own. big keeps one id throughout, so each round replaces
            // the same entry and the file stays at two sessions.
            for (int round = 0;; ++round) {
                big.title = "big " + std::to_string(round);
                repository.save(big);
                if (round == 0 && ::write(ready[1], "r", 1) != 1) ::_exit(2);
            }
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies early this read returns 0 and
    // the test fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // one rewrite finished
    ::close(ready[0]);
    // Kill once the next rewrite's temporary file is there: the write is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        // The child creates and renames files while the folder is being listed. The error_code
        // forms turn a failed listing into another pass of the outer loop instead of an exception.
        for (std::filesystem::directory_iterator entry(folder.path(), error), end; !error && entry != end; entry.increment(error)) {
            if (entry->path().filename().string().starts_with(".sessions.json.tmp-")) writing = true;
        }
    }
    // An ASSERT here would return from the test with the child still writing; an EXPECT lets the
    // kill and the wait below go ahead.
    EXPECT_TRUE(writing);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through _exit(1) or _exit(2) was not ended by a signal, so this separates
    // a failed writer from a killed one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << status;

    const auto sessions = JSONSessionRepository(file).sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].title, "original");
    // Which round survived depends on timing, so only the start of the title is compared; rfind
    // with position 0 is a prefix test.
    EXPECT_EQ(sessions[1].title.rfind("big ", 0), 0u);
    // The full 4 x 1,048,576 = 4,194,304 characters show that the large record was not cut short.
    EXPECT_EQ(sessions[1].turns.at(0).text.size(), std::size_t{4} << 20);
}
