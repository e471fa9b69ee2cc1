/*
 * Writes real SQLite stores for tests and inspects them from outside: schema, file digest,
 * leftover temporary files and files created in between. A CreatedFilesWatch must exist before the
 * action under test, since it reports only later events.
 */
#include "Stores/SessionStoreFixtures.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

void writeStore(const std::filesystem::path& store, const StoreModel& model,
                const std::function<void(SessionStoreTransaction&)>& fill) {
    std::filesystem::create_directories(store.parent_path());
    SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readWriteCreate);
    // SQLite cannot switch to WAL inside a transaction, so this precedes BEGIN.
    database.setJournalMode("WAL");
    database.execute("BEGIN IMMEDIATE");
    SessionStoreSchema::create(database, model);
    SessionStoreTransaction transaction(database, model);
    // An exception here skips COMMIT, so neither tables nor rows are committed.
    if (fill) fill(transaction);
    database.execute("COMMIT");
}

StoredSchema readStoredSchema(const std::filesystem::path& store) {
    SQLiteDatabase database = SQLiteDatabase::open(store, SQLiteDatabase::Mode::readOnly);
    return SessionStoreSchema::read(database);
}

// Hashes this one file; content still held in a "-wal" companion is not covered.
std::string fileDigest(const std::filesystem::path& path) { return SHA256::hex(readFile(path)); }

std::vector<std::string> temporaryStoreFiles(const std::filesystem::path& store) {
    const std::string prefix = "." + store.filename().string();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

CreatedFilesWatch::CreatedFilesWatch(const std::filesystem::path& folder) : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (descriptor_ < 0 || ::inotify_add_watch(descriptor_, folder.c_str(), IN_CREATE) < 0) {
        throw std::runtime_error("inotify unavailable");
    }
}

CreatedFilesWatch::~CreatedFilesWatch() { ::close(descriptor_); }

// Drains the queue and adds to names_, so a later call also returns the names gathered before. The
// non-blocking read ends the loop with -1 once nothing is queued.
std::vector<std::string> CreatedFilesWatch::createdNames() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
        if (count <= 0) break;
        for (ssize_t offset = 0; offset < count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->len > 0) names_.emplace_back(event->name);
            // len counts the zero padding after the name: with a len of 80, the next event starts
            // 16 + 80 = 96 bytes on.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names_;
}

}  // namespace korvel::test
