#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Export/KORVELSessionExportError.h"
#include "Export/SessionExportPDFWriter.h"
#include "Foundation/KORVELBundleInfo.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELPlatform/FileManager.h"

namespace korvel {

// The document formats a Session export can write beside its portable folder.
enum class KORVELSessionExportFormat { markdown, html, pdf };

// "markdown", "html", "pdf".
std::string_view exportFormatName(KORVELSessionExportFormat format);

// What the user chose for one export: the folder the export goes into and its formats (never
// empty when the options panel returns it).
struct KORVELSessionExportRequest {
    std::filesystem::path parentDirectory;
    std::set<KORVELSessionExportFormat> formats;

    friend bool operator==(const KORVELSessionExportRequest&, const KORVELSessionExportRequest&) = default;
};

// What an export wrote. The three document locations are set whether or not their format was
// chosen; `exportedFormats` says which were written.
struct KORVELSessionExportResult {
    std::filesystem::path exportDirectory;
    std::filesystem::path htmlURL;
    std::filesystem::path markdownURL;
    std::filesystem::path pdfURL;
    std::set<KORVELSessionExportFormat> exportedFormats;
    std::filesystem::path schemaURL;
    std::filesystem::path manifestURL;
    std::int64_t copiedAttachmentCount = 0;       // attachments recorded as copied
    std::int64_t unavailableAttachmentCount = 0;  // missing or failing their stored digest
};

// Writes the portable export folder of one Session inside a parent folder: the chosen documents,
// verified copies of the attachments its requests sent, a note in `artifacts/`, the manifest's
// JSON Schema and "manifest.json", then checks the manifest and the written folder before it
// reports success. Never changes the Session or the managed copies and never deletes anything,
// not even after a failure. Runs on any thread, on a copy of the Session taken when the export
// began; throws KORVELSessionExportError or the file system's error, whose description the user
// reads.
class KORVELSessionExportService {
public:
    struct Configuration {
        // The storage root holding the managed attachment copies; none: the application's.
        std::optional<std::filesystem::path> managedStorageRoot;
        // Supplies the manifest's application version and build.
        KORVELBundleInfo applicationBundle = KORVELBundleInfo::main();
        // Lays out the PDF; without one a PDF export fails with `cannotCreatePDF`.
        std::shared_ptr<const SessionExportPDFWriter> pdfWriter;
        // Makes the folders, tests names and lists the finished folder.
        FileManager* fileManager = &FileManager::defaultManager();
        // For tests: runs after "manifest.json" is written, before the folder is checked.
        std::function<void(const std::filesystem::path& exportDirectory)> beforeFolderCheck;
    };

    static constexpr std::string_view artifactsNote =
        "KORVEL Tessary does not yet persist generated output artifacts. This directory is reserved for portable artifact "
        "export.\n";
    // Given to a Client model whose turns record no revision (Client requests carry none).
    static constexpr std::string_view unversionedClientRevision = "unversioned-client-model";

    KORVELSessionExportService() = default;
    explicit KORVELSessionExportService(Configuration configuration) : configuration_(std::move(configuration)) {}
    virtual ~KORVELSessionExportService() = default;

    virtual KORVELSessionExportResult exportSession(const KORVELSession& session, const std::filesystem::path& parentDirectory,
                                                    const std::optional<CuratedModelCatalogue>& catalogue,
                                                    const std::optional<std::string>& projectName,
                                                    const std::set<KORVELSessionExportFormat>& formats, Date exportedAt) const;

    // The title as a file-name part: letters, marks, digits, ".", "_", "-" and space kept, anything
    // else a "-"; runs of "-" and spaces one "-"; ".", "-" and space trimmed; at most 96
    // characters; "Session" when nothing is left.
    static std::string safeName(std::string_view title);
    // "2025-01-02T03:04:05.250Z".
    static std::string utc(Date date);
    // "KORVEL-Session-<safe title>-2025-01-02T03-04-05" (UTC, whole seconds).
    static std::string exportFolderBaseName(std::string_view title, Date exportedAt);

    // The application's service over the standard storage (or `managedStorageRoot`). Without a
    // PDF writer a PDF export fails; the program passes the Qt one.
    static std::shared_ptr<KORVELSessionExportService> standard(std::optional<std::filesystem::path> managedStorageRoot = std::nullopt,
                                                                std::shared_ptr<const SessionExportPDFWriter> pdfWriter = nullptr);

private:
    Configuration configuration_;
};

}  // namespace korvel
