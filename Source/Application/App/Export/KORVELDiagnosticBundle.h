#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Export/KORVELDiagnosticRecords.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/FileManager.h"

namespace korvel {

// What a diagnostic export wrote: the new folder and its four files.
struct KORVELDiagnosticBundleResult {
    std::filesystem::path bundleDirectory;
    std::filesystem::path diagnosticsURL;
    std::filesystem::path redactionReportURL;
    std::filesystem::path schemaURL;
    std::filesystem::path manifestURL;
};

// Why a diagnostic bundle was refused: the written bundle failed its check (`issues` in the
// order found), or the chosen destination is not a folder.
class KORVELDiagnosticBundleError final : public Error {
public:
    enum class Case { invalidBundle, destinationIsNotDirectory };
    explicit KORVELDiagnosticBundleError(Case c, std::vector<std::string> issues = {})
        : case_(c), issues_(std::move(issues)) {}
    Case errorCase() const { return case_; }
    const std::vector<std::string>& issues() const { return issues_; }
    std::string description() const override;

private:
    Case case_;
    std::vector<std::string> issues_;
};

// Writes a redacted diagnostic bundle into a new folder "KORVEL-Diagnostics-<compact UTC time>"
// (then "-2", "-3", … when taken) inside the given one: the metadata, the redaction report, the
// manifest's JSON Schema and the manifest of the three, then checks the bundle it wrote. Reads no
// Session, store, log, credential or path; without metadata it describes the running
// application. Blocking; runs off the main thread. A folder once made stays, whatever fails.
// Throws KORVELDiagnosticBundleError, or the file error of a step that failed.
class KORVELDiagnosticBundleService {
public:
    explicit KORVELDiagnosticBundleService(FileManager& fileManager = FileManager::defaultManager())
        : fileManager_(&fileManager) {}
    virtual ~KORVELDiagnosticBundleService() = default;

    virtual KORVELDiagnosticBundleResult exportBundle(const std::filesystem::path& folder, Date generatedAt,
                                                      const std::optional<KORVELDiagnosticMetadata>& metadata) const;

    // The bundle's timestamp text: ISO 8601 in UTC with milliseconds and "Z".
    static std::string utc(Date date) { return iso8601WithMilliseconds(date); }

    // The application's service, on the process's file manager.
    static std::shared_ptr<KORVELDiagnosticBundleService> standard();

private:
    // The first free bundle folder name inside `folder`; a dangling link counts as taken.
    std::filesystem::path uniqueDirectory(const std::filesystem::path& folder, Date generatedAt) const;

    FileManager* fileManager_;
};

}  // namespace korvel
