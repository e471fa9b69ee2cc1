/*
 * Builds the backup errors that carry a list or byte counts, and turns a backup error into the
 * sentence a person reads. The factories store raw payloads; description() picks the wording by
 * case and formats byte counts only then, so accessors and comparison keep working on exact
 * numbers. forBackup() exchanges one case for another, so that the same limit text is worded for a
 * writer instead of a restore.
 */
#include "Foundation/KORVELBackupError.h"

#include <array>
#include <cstdio>
#include <limits>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

// The constructor takes only a case and a text, so the list is set afterwards; text_ stays empty
// and description() reads failures_ instead.
KORVELBackupError KORVELBackupError::managedAttachmentPreflightFailed(std::vector<std::string> failures) {
    KORVELBackupError error(Case::managedAttachmentPreflightFailed, {});
    error.failures_ = std::move(failures);
    return error;
}

KORVELBackupError KORVELBackupError::insufficientBackupSpace(std::uint64_t required, std::uint64_t available) {
    KORVELBackupError error(Case::insufficientBackupSpace, {});
    error.required_ = required;
    error.available_ = available;
    return error;
}

KORVELBackupError KORVELBackupError::insufficientModelRestoreSpace(std::uint64_t required, std::uint64_t available) {
    KORVELBackupError error(Case::insufficientModelRestoreSpace, {});
    error.required_ = required;
    error.available_ = available;
    return error;
}

std::string formattedFileSize(std::uint64_t bytes) {
    // Caps the count at 2^63 - 1, which prints as "9.22 EB", so no unit above EB is needed.
    const std::uint64_t clamped = std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (clamped == 0) return "Zero KB";
    if (clamped == 1) return "1 byte";
    if (clamped < 1000) return std::to_string(clamped) + " bytes";
    static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> decimals{0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(clamped);
    std::size_t unit = 0;
    value /= 1000.0;
    // Moves on at 999.5 rather than 1000, because 999.5 KB would round to "1000 KB": 999,500 bytes
    // become 0.9995 MB and print as "1 MB", while 999,499 bytes stay "999 KB".
    while (value >= 999.5 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals[unit], value);
    std::string number(buffer);
    // Only zeros after a decimal point are dropped: 2,000,000 bytes format as "2.0" and end as "2
    // MB", but 20,000 bytes format as "20", have no point and keep their zero.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

KORVELBackupError KORVELBackupError::forBackup() const {
    // Only the case changes; the limit's text is carried over, so applying this twice gives the
    // same error as applying it once.
    if (case_ != Case::limitExceeded) return *this;
    return backupLimitExceeded(text_);
}

std::string KORVELBackupError::description() const {
    switch (case_) {
    case Case::unsafePath: return "The backup contains an unsafe path: " + text_;
    case Case::unsupportedEntry: return "The backup contains an unsupported entry: " + text_;
    case Case::commandFailed: return "KORVEL could not create or read the ZIP archive: " + text_;
    case Case::invalidManifest: return "The backup manifest is invalid: " + text_;
    case Case::integrityFailure: return "Backup integrity verification failed for " + text_ + ".";
    case Case::missingManagedAttachment: return "The managed attachment is unavailable: " + text_;
    case Case::managedAttachmentPreflightFailed: {
        std::string joined;
        // The separator goes in only once something has been joined, so "a" and "b" give "a; b";
        // an empty list leaves the message ending after its colon.
        for (const std::string& failure : failures_) {
            if (!joined.empty()) joined += "; ";
            joined += failure;
        }
        return "KORVEL cannot create a complete backup because managed attachment verification failed: " + joined;
    }
    case Case::destinationExists: return "The destination already exists: " + text_;
    case Case::producedArchiveUnavailable: return "The verified backup archive is missing, empty, or not a regular file at: " + text_;
    case Case::unsupportedArchive: return "This backup archive format is unsupported. " + text_;
    case Case::limitExceeded:
        // Lowercased because the limit's name stands in the middle of the sentence; text_ itself
        // keeps its spelling.
        return "The backup exceeds the permitted " + unicode::lowercased(text_) +
               " limit. Existing application data has not been restored.";
    case Case::insufficientBackupSpace:
        return "The backup needs " + formattedFileSize(required_) + " of free space, but this volume has " +
               formattedFileSize(available_) + ". Free space or choose a larger backup volume.";
    case Case::insufficientModelRestoreSpace:
        return "The selected models need " + formattedFileSize(required_) + " on the model installation volume. The system estimates " +
               formattedFileSize(available_) + " available there.";
    case Case::modelStagingUnavailable: return "KORVEL could not stage this model on its installation volume: " + text_;
    case Case::invalidSelection: return "Select at least one backup category.";
    case Case::deadlineExceeded: return "The backup operation exceeded its time limit. Existing application data has not been restored.";
    case Case::insufficientSpace: return "There is insufficient available disk space for this backup or restore.";
    case Case::unsafeBackupDestination: return "Choose a backup folder outside KORVEL\u2019s managed model library.";
    case Case::backupLimitExceeded: return "The backup exceeds the permitted " + unicode::lowercased(text_) + " limit. No backup was written.";
    }
    return {};
}

}  // namespace korvel
