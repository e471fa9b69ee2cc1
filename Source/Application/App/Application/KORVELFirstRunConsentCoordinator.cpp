/*
 * Keeps the consent record in memory in step with its JSON file. The constructor loads the file,
 * acceptance writes it before publishing the record, and a factory reset removes it and clears the
 * record. Validity is worked out from the record in memory on each call, without reading the file
 * again.
 */
#include "Application/KORVELFirstRunConsentCoordinator.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "Application/KORVELConsentPolicy.h"
#include "Application/KORVELReleaseIdentity.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/AtomicFileSweep.h"

namespace korvel {

KORVELFirstRunConsentCoordinator::KORVELFirstRunConsentCoordinator(Executor& mainExecutor, std::optional<std::filesystem::path> recordURL)
    : registrar_(mainExecutor), recordURL_(recordURL ? std::move(*recordURL) : defaultRecordURL()) {
    // Clears leftovers of interrupted atomic writes before the record is read.
    removeStaleTemporaryFiles(recordURL_);
    record.set(load(recordURL_));
}

std::filesystem::path KORVELFirstRunConsentCoordinator::defaultRecordURL() {
    const std::string folder = KORVELStoragePaths::mainBundleIdentifier().value_or(std::string(KORVELStoragePaths::baseBundleIdentifier));
    return KORVELStoragePaths::applicationSupportDirectory() / folder / "Consent" / "FirstRunConsent.json";
}

bool KORVELFirstRunConsentCoordinator::hasValidConsent() const {
    const auto& current = record();
    // The comparison uses the current policy, so a record that accepted version 1.1 of a document
    // stops counting once the policy asks for 1.2.
    return current && current->satisfies(KORVELConsentPolicy::requiredDocuments(), KORVELConsentPolicy::minimumAgeYears);
}

void KORVELFirstRunConsentCoordinator::recordAcceptance(const KORVELBundleInfo& bundle, Date now) {
    KORVELFirstRunConsentRecord accepted;
    accepted.schemaVersion = KORVELFirstRunConsentRecord::currentSchemaVersion;
    // Copies identifier, version and digest from the same list that hasValidConsent checks, so a
    // fresh record satisfies it.
    for (const auto& document : KORVELConsentPolicy::requiredDocuments()) {
        accepted.acceptedDocuments.push_back({document.id, document.version, document.sha256});
    }
    accepted.confirmedMinimumAgeYears = KORVELConsentPolicy::minimumAgeYears;
    accepted.acceptedAtUTC = now;
    accepted.applicationVersion = KORVELReleaseIdentity::productVersion(bundle);
    accepted.applicationBuild = KORVELReleaseIdentity::buildNumber(bundle);
    try {
        // Writing comes before publishing, so observers don't see an acceptance that failed to
        // reach the file.
        persist(accepted, recordURL_);
    } catch (const std::exception&) {
        // The caller sees no record and keeps the agreement open; there is nothing to tell.
        record.set(std::nullopt);
        return;
    }
    record.set(std::move(accepted));
}

void KORVELFirstRunConsentCoordinator::resetForFactoryReset() {
    std::error_code ignored;
    // The error_code overload reports failure through its argument instead of throwing, so the
    // record is cleared either way.
    std::filesystem::remove(recordURL_, ignored);
    record.set(std::nullopt);
}

std::optional<KORVELFirstRunConsentRecord> KORVELFirstRunConsentCoordinator::load(const std::filesystem::path& url) {
    try {
        // File errors and decoding errors both end in the handler below, so callers can't tell a
        // missing file from a malformed one.
        return decodeJSONText<KORVELFirstRunConsentRecord>(readWholeFile(url));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void KORVELFirstRunConsentCoordinator::persist(const KORVELFirstRunConsentRecord& record, const std::filesystem::path& url) {
    // The folder must exist before the file can be written into it.
    createFolders(url.parent_path(), 0700);
    // nlohmann's objects keep their keys sorted, so the text lists them in order.
    const std::string text = toJSON(record).dump(2);
    writeFileAtomically(url, text, 0600);
    if (::chmod(url.c_str(), 0600) != 0) throw FileError("given its permissions", url, errno);
}

}  // namespace korvel
