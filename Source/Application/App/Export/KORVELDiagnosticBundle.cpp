/*
 * Writes a diagnostic bundle into a fresh directory: a diagnostics record, a redaction report and
 * a schema, then a manifest holding the size and SHA-256 digest of those three. The order matters,
 * because the manifest is computed from files already on disk and the validator needs the finished
 * directory. Callers get a result only when the validator finds no issues; otherwise its findings
 * travel in the thrown error.
 */
#include "Export/KORVELDiagnosticBundle.h"

#include <algorithm>

#include "Export/KORVELDiagnosticBundleValidator.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace fs = std::filesystem;
namespace names = KORVELDiagnosticBundleNames;

std::string KORVELDiagnosticBundleError::description() const {
    switch (case_) {
        case Case::invalidBundle: {
            std::string text = "KORVEL could not verify the redacted diagnostic bundle: ";
            // Issues are joined with "; " and no trailing separator, so two of them read "a; b".
            for (std::size_t i = 0; i < issues_.size(); ++i) text += (i == 0 ? "" : "; ") + issues_[i];
            return text;
        }
        case Case::destinationIsNotDirectory:
            return "The selected diagnostic destination is not a directory.";
    }
    return {};
}

fs::path KORVELDiagnosticBundleService::uniqueDirectory(const fs::path& folder, Date generatedAt) const {
    std::string stamp = utc(generatedAt);
    // Windows does not allow colons in file names; dropping dashes and dots as well keeps the
    // stamp in one unbroken piece.
    std::erase_if(stamp, [](char c) { return c == ':' || c == '-' || c == '.'; });
    const std::string base = "KORVEL-Diagnostics-" + stamp;
    fs::path candidate = folder / base;
    // Counting starts at 2 because the plain name is the first: base, base-2, base-3 and so on,
    // until a name is free.
    for (int counter = 2; fileManager_->itemExists(candidate); ++counter) {
        candidate = folder / (base + "-" + std::to_string(counter));
    }
    return candidate;
}

KORVELDiagnosticBundleResult KORVELDiagnosticBundleService::exportBundle(
    const fs::path& folder, Date generatedAt, const std::optional<KORVELDiagnosticMetadata>& metadata) const {
    // The destination itself may be a link to a folder (a user's chosen shortcut); only what it
    // leads to must be a folder.
    std::error_code error;
    // With the error_code overload a missing or unreadable path gives false instead of a
    // filesystem exception, so it ends in the same error as a plain file.
    if (!fs::is_directory(folder, error)) {
        throw KORVELDiagnosticBundleError(KORVELDiagnosticBundleError::Case::destinationIsNotDirectory);
    }

    KORVELDiagnosticBundleResult result;
    result.bundleDirectory = uniqueDirectory(folder, generatedAt);
    fileManager_->createDirectory(result.bundleDirectory);
    result.diagnosticsURL = result.bundleDirectory / names::diagnostics;
    result.redactionReportURL = result.bundleDirectory / names::redactionReport;
    result.schemaURL = result.bundleDirectory / names::schema;
    result.manifestURL = result.bundleDirectory / names::manifest;

    // One string serves both the redaction report and the manifest, so their times agree.
    const std::string generatedAtUTC = utc(generatedAt);
    KORVELDiagnosticRecord record;
    record.metadata = metadata ? *metadata : KORVELDiagnosticMetadata::current(generatedAt);
    writeFileAtomically(result.diagnosticsURL, diagnosticJSONText(toJSON(record)));
    writeFileAtomically(result.redactionReportURL,
                        diagnosticJSONText(toJSON(KORVELDiagnosticRedactionReport::standard(generatedAtUTC))));
    writeFileAtomically(result.schemaURL, KORVELDiagnosticBundleValidator::schemaV1Data());

    KORVELDiagnosticManifest manifest;
    manifest.generatedAtUTC = generatedAtUTC;
    // The manifest leaves itself out, since writing its own digest into it would change that
    // digest. Bytes are read back from disk, so the entries describe what was stored, and only
    // bare file names are recorded, which lets the directory be moved.
    for (const fs::path& file : {result.diagnosticsURL, result.redactionReportURL, result.schemaURL}) {
        const std::string bytes = fileManager_->contents(file);
        manifest.files.push_back({file.filename().string(), static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
    }
    writeFileAtomically(result.manifestURL, diagnosticJSONText(toJSON(manifest)));

    std::vector<std::string> issues = KORVELDiagnosticBundleValidator::validate(result.bundleDirectory, *fileManager_);
    if (!issues.empty()) {
        throw KORVELDiagnosticBundleError(KORVELDiagnosticBundleError::Case::invalidBundle, std::move(issues));
    }
    return result;
}

std::shared_ptr<KORVELDiagnosticBundleService> KORVELDiagnosticBundleService::standard() {
    return std::make_shared<KORVELDiagnosticBundleService>();
}

}  // namespace korvel
