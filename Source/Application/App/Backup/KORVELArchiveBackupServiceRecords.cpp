// Proving a payload folder against the file records of its manifest.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupPathPolicy.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

namespace {

// Proves a payload folder and a manifest's file records against each other in both directions.
// validateFileRecords first bounds the record count and declared sizes, then checks and hashes the
// recorded files, and last walks the folder to compare the paths found with those recorded. The
// walk takes its paths from relativePath, which resolves links in both file and root so that the
// two are compared in the same form. Success returns nothing; a mismatch is thrown.
std::string resolved(const std::filesystem::path& path) {
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    // A path that realpath cannot resolve, such as one that does not exist, is made absolute and
    // cleaned of dot segments, with its links left as they are.
    if (!real) return std::filesystem::absolute(path).lexically_normal().string();
    return real.get();
}

std::string joined(const std::set<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        if (!text.empty()) text += ", ";
        text += path;
    }
    return text;
}

}  // namespace

std::string KORVELArchiveBackupService::relativePath(const std::filesystem::path& file, const std::filesystem::path& root) const {
    const std::string filePath = resolved(file);
    std::string rootPath = resolved(root);
    // The closing slash ends the prefix test at a folder boundary: with root /a/pay, the file
    // /a/payload/x would otherwise pass and yield load/x.
    if (!rootPath.ends_with('/')) rootPath += '/';
    if (!filePath.starts_with(rootPath)) throw KORVELBackupError::unsafePath(file.string());
    const std::string relative = filePath.substr(rootPath.size());
    KORVELBackupPathPolicy::validate(relative);
    return relative;
}

void KORVELArchiveBackupService::validateFileRecords(const std::vector<KORVELBackupFileRecord>& records, const std::filesystem::path& root,
                                                     KORVELMaintenanceOperation operation, const KORVELMaintenanceContext& context) {
    // A negative limit must be caught before the cast, which would turn it into a huge unsigned
    // number and let the count through.
    if (limits().entryCount < 0 || records.size() > static_cast<std::uint64_t>(limits().entryCount)) {
        throw KORVELBackupError::limitExceeded("Manifest entry count");
    }
    std::uint64_t total = 0;
    for (const KORVELBackupFileRecord& record : records) {
        if (record.byteCount > limits().memberBytes) throw KORVELBackupError::limitExceeded("Manifest member");
        const auto sum = checkedAdd(total, record.byteCount);
        if (!sum || *sum > limits().expandedBytes) throw KORVELBackupError::limitExceeded("Byte count");
        total = *sum;
    }

    std::set<std::string> recorded;
    std::uint64_t validated = 0;
    for (const KORVELBackupFileRecord& record : records) {
        KORVELBackupPathPolicy::validate(record.relativePath);
        if (!recorded.insert(record.relativePath).second) throw KORVELBackupError::invalidManifest("Duplicate file record.");
        const std::filesystem::path file = root / record.relativePath;
        struct stat status {};
        // lstat describes a link itself and not its target, so a recorded path that ends in a
        // symbolic link fails the S_ISREG test.
        if (::lstat(file.c_str(), &status) != 0) throw FileError("read", file, errno);
        if (!S_ISREG(status.st_mode) || status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) != record.byteCount) {
            throw KORVELBackupError::integrityFailure(record.relativePath);
        }
        const auto report = [&](std::uint64_t hashed) {
            const auto done = checkedAdd(validated, hashed);
            KORVELMaintenanceProgress progress;
            progress.operation = operation;
            progress.phase = "Validating files";
            progress.detail = record.relativePath;
            // With files of 10 and 20 bytes, halfway through the second this gives 20 of 30. An
            // overflow or excess is shown as the total.
            progress.completed = done ? std::min(*done, total) : total;
            progress.total = total;
            progress.unit = KORVELMaintenanceProgressUnit::bytes;
            context.send(progress);
        };
        if (sha256(file, report, context.stopToken) != record.sha256) throw KORVELBackupError::integrityFailure(record.relativePath);
        const auto sum = checkedAdd(validated, record.byteCount);
        if (!sum || *sum > limits().expandedBytes) throw KORVELBackupError::limitExceeded("Byte count");
        validated = *sum;
    }

    std::set<std::string> found;
    std::error_code error;
    std::filesystem::recursive_directory_iterator items(root, error);
    if (error) throw KORVELBackupError::invalidManifest("Payload cannot be enumerated.");
    for (const std::filesystem::recursive_directory_iterator end; items != end; items.increment(error)) {
        if (error) throw std::filesystem::filesystem_error("The payload could not be listed", root, error);
        // is_regular_file follows links, so the second test is what keeps a link to a file out of
        // the found set.
        if (!items->is_regular_file(error) || items->is_symlink(error)) continue;
        const std::string relative = relativePath(items->path(), root);
        if (relative != "manifest.json") found.insert(relative);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is seen here. Without this check a partial listing would be reported as missing files.
    if (error) throw std::filesystem::filesystem_error("The payload could not be listed", root, error);
    if (found == recorded) return;
    std::set<std::string> missing;
    std::set<std::string> unexpected;
    // Both sets are sorted, as set_difference requires. Recorded {a, b} against found {b, c} gives
    // missing a and unexpected c.
    std::set_difference(recorded.begin(), recorded.end(), found.begin(), found.end(), std::inserter(missing, missing.end()));
    std::set_difference(found.begin(), found.end(), recorded.begin(), recorded.end(), std::inserter(unexpected, unexpected.end()));
    throw KORVELBackupError::invalidManifest("The payload inventory differs from the manifest. Missing: [" + joined(missing) + "]. Unexpected: [" +
                                             joined(unexpected) + "].");
}

}  // namespace korvel
