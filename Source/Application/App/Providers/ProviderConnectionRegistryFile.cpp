/*
 * Reads the registry once, at construction, and writes it back whole on request. Loading decodes
 * the JSON, checks schema, count, identifiers and endpoint policy, and only then fills the
 * members; a refusal caught there sets `loadError_`, which makes `persist` throw before it touches
 * the disk. `persist` works from its arguments and leaves the members alone, so the getters keep
 * answering what was loaded. The sweep finds leftovers by the temporary name that `persist`
 * builds, so the two must agree on its form.
 */
#include "Providers/ProviderConnectionRegistryFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/AtomicFileSweep.h"
#include "KORVELPlatform/RegularFile.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderEndpointPolicy.h"

namespace korvel {
namespace {

// `persist` writes this number and `load` accepts no other, so raising it makes every file saved
// with 1 unreadable unless `load` learns to take both.
constexpr std::int64_t schemaVersion = 1;
constexpr std::string_view temporaryPrefix = ".Connections-";
constexpr std::string_view temporarySuffix = ".tmp";

// Carries no detail because `load` turns it into the same fixed sentence as a decoding error.
struct Unreadable {};

// The registry is never read through a link, and only as a regular file within its bound.
std::string readBounded(const std::filesystem::path& path) {
    try {
        return readBoundedRegularFile(path, ProviderConnectionRegistryFile::maximumFileBytes, O_NOFOLLOW);
    } catch (const RegularFileError&) {
        throw Unreadable{};
    }
}

ProviderClientError linkRefusal() { return ProviderClientError::invalid("Provider storage must not be a symbolic link."); }

}  // namespace

ProviderConnectionRegistryFile::ProviderConnectionRegistryFile(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) { load(); }

void ProviderConnectionRegistryFile::load() {
    struct stat status {};
    // `lstat` looks at the link itself, so a dangling link is not mistaken for a first start. Any
    // failure other than ENOENT goes on to the read.
    if (::lstat(fileURL_.c_str(), &status) != 0 && errno == ENOENT) return;  // the first start
    try {
        const std::string bytes = readBounded(fileURL_);
        // Has to be the form `persist` writes with, or stored dates would decode to other moments.
        const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
        const JSON json = readJSON(bytes);
        const JSONObjectReader reader(json);
        if (reader.required<std::int64_t>("schemaVersion") != schemaVersion) throw Unreadable{};
        auto connections = reader.required<std::vector<ProviderConnection>>("connections");
        auto defaultTarget = reader.optional<KORVELProviderTarget>("defaultTarget");
        if (connections.size() > maximumConnections) throw Unreadable{};
        std::set<UUID> ids;
        for (const ProviderConnection& connection : connections) {
            // `second` is false when the identifier is already in the set; one duplicate rejects
            // the whole file.
            if (!ids.insert(connection.id).second) throw Unreadable{};
        }
        for (const ProviderConnection& connection : connections) ProviderEndpointPolicy::validate(connection);
        // Assigned only after every check has passed, so a refusal leaves both members empty
        // rather than half loaded.
        connections_ = std::move(connections);
        defaultTarget_ = std::move(defaultTarget);
    } catch (const Unreadable&) {
        loadError_ = "Saved provider settings could not be read. The existing file is preserved; it will not be overwritten.";
    } catch (const Error&) {  // the JSON reader's, decoding and the endpoint policy's refusals
        loadError_ = "Saved provider settings could not be read. The existing file is preserved; it will not be overwritten.";
    }
}

void ProviderConnectionRegistryFile::persist(const std::vector<ProviderConnection>& connections,
                                             const std::optional<KORVELProviderTarget>& defaultTarget) const {
    if (loadError_) throw ProviderClientError::invalid(*loadError_);
    std::string bytes;
    {
        const ScopedDateCodingForm dates(DateCodingForm::secondsSinceReferenceDate);
        bytes = JSONObjectWriter()
                    .field("schemaVersion", schemaVersion)
                    .field("connections", connections)
                    .optional("defaultTarget", defaultTarget)
                    .take()
                    .dump();
    }
    // Measured before any folder is made, so an oversized registry leaves the disk untouched.
    // Exactly 2,097,152 bytes still passes, the same bound `load` reads with.
    if (bytes.size() > maximumFileBytes) throw ProviderClientError::limit();

    const std::filesystem::path folder = fileURL_.parent_path();
    createFolders(folder, 0700);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) throw FileError("opened", folder, errno);
    if (S_ISLNK(status.st_mode)) throw linkRefusal();
    // A failing `lstat` is let through here, since the first save finds no file yet.
    if (::lstat(fileURL_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) throw linkRefusal();

    AtomicWriteOptions options;
    options.mode = 0600;
    options.temporaryName = std::string(temporaryPrefix) + UUID::random().uuidString() + std::string(temporarySuffix);
    options.afterStep = afterWriteStep;
    writeFileAtomically(fileURL_, bytes, options);
}

bool ProviderConnectionRegistryFile::isTemporaryFileName(std::string_view name) {
    if (!name.starts_with(temporaryPrefix) || !name.ends_with(temporarySuffix)) return false;
    // The prefix has 13 characters and the suffix 4, so a name of 17 or fewer has no room for an
    // identifier, and the subtraction below cannot wrap.
    if (name.size() <= temporaryPrefix.size() + temporarySuffix.size()) return false;
    const std::string_view identifier = name.substr(temporaryPrefix.size(), name.size() - temporaryPrefix.size() - temporarySuffix.size());
    const auto parsed = UUID::parse(identifier);
    // Parsing alone may accept other spellings; comparing with the canonical text leaves only
    // names `persist` could have written.
    return parsed && parsed->uuidString() == identifier;
}

// An exception leaving a `noexcept` function would end the process, so failures are swallowed; a
// leftover file does not affect loading.
void ProviderConnectionRegistryFile::removeLeftoverTemporaryFiles() const noexcept {
    try {
        const std::filesystem::path folder = fileURL_.parent_path();
        // A linked folder is not the registry's own: nothing in it is swept.
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
        (void)removeStaleTemporaryFiles(folder, &isTemporaryFileName);  // what stays is tried at the next start
    } catch (...) {
    }
}

}  // namespace korvel
