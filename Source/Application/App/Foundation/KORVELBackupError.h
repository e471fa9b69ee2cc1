#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The error of the backup and restore engine; its description is the user-facing message.
// Values compare equal when they are the same case with equal payloads.
class KORVELBackupError final : public Error {
public:
    enum class Case {
        unsafePath,
        unsupportedEntry,
        commandFailed,
        invalidManifest,
        integrityFailure,
        missingManagedAttachment,
        managedAttachmentPreflightFailed,
        destinationExists,
        producedArchiveUnavailable,
        unsupportedArchive,
        limitExceeded,
        insufficientBackupSpace,
        insufficientModelRestoreSpace,
        modelStagingUnavailable,
        invalidSelection,
        deadlineExceeded,
        insufficientSpace,
        unsafeBackupDestination,
        // A limit passed while a backup was written: no archive was placed.
        backupLimitExceeded,
    };

    static KORVELBackupError unsafePath(std::string path) { return {Case::unsafePath, std::move(path)}; }
    static KORVELBackupError unsupportedEntry(std::string text) { return {Case::unsupportedEntry, std::move(text)}; }
    static KORVELBackupError commandFailed(std::string text) { return {Case::commandFailed, std::move(text)}; }
    static KORVELBackupError invalidManifest(std::string reason) { return {Case::invalidManifest, std::move(reason)}; }
    static KORVELBackupError integrityFailure(std::string name) { return {Case::integrityFailure, std::move(name)}; }
    static KORVELBackupError missingManagedAttachment(std::string text) { return {Case::missingManagedAttachment, std::move(text)}; }
    static KORVELBackupError managedAttachmentPreflightFailed(std::vector<std::string> failures);
    static KORVELBackupError destinationExists(std::string path) { return {Case::destinationExists, std::move(path)}; }
    static KORVELBackupError producedArchiveUnavailable(std::string path) { return {Case::producedArchiveUnavailable, std::move(path)}; }
    static KORVELBackupError unsupportedArchive(std::string text) { return {Case::unsupportedArchive, std::move(text)}; }
    static KORVELBackupError limitExceeded(std::string limit) { return {Case::limitExceeded, std::move(limit)}; }
    static KORVELBackupError insufficientBackupSpace(std::uint64_t required, std::uint64_t available);
    static KORVELBackupError insufficientModelRestoreSpace(std::uint64_t required, std::uint64_t available);
    static KORVELBackupError modelStagingUnavailable(std::string text) { return {Case::modelStagingUnavailable, std::move(text)}; }
    static KORVELBackupError invalidSelection() { return {Case::invalidSelection, {}}; }
    static KORVELBackupError deadlineExceeded() { return {Case::deadlineExceeded, {}}; }
    static KORVELBackupError insufficientSpace() { return {Case::insufficientSpace, {}}; }
    static KORVELBackupError unsafeBackupDestination() { return {Case::unsafeBackupDestination, {}}; }
    static KORVELBackupError backupLimitExceeded(std::string limit) { return {Case::backupLimitExceeded, std::move(limit)}; }

    // This error as a backup writer reports it: a passed limit says that no backup was written,
    // where a restore's says that nothing was restored. Any other case is returned unchanged.
    KORVELBackupError forBackup() const;

    Case kind() const { return case_; }
    // The text payload (path, reason, name, limit); empty for the cases without one.
    const std::string& text() const { return text_; }
    const std::vector<std::string>& failures() const { return failures_; }
    std::uint64_t requiredBytes() const { return required_; }
    std::uint64_t availableBytes() const { return available_; }

    std::string description() const override;

    friend bool operator==(const KORVELBackupError& a, const KORVELBackupError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.failures_ == b.failures_ && a.required_ == b.required_ &&
               a.available_ == b.available_;
    }

private:
    KORVELBackupError(Case kind, std::string text) : case_(kind), text_(std::move(text)) {}

    Case case_;
    std::string text_;
    std::vector<std::string> failures_;
    std::uint64_t required_ = 0;
    std::uint64_t available_ = 0;
};

// A byte count in the file-size style of decimal units ("512 bytes", "12 KB", "1.5 MB",
// "2.15 GB"); values above the largest signed 64-bit value are shown as that value.
std::string formattedFileSize(std::uint64_t bytes);

}  // namespace korvel
