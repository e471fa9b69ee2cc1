#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "Export/KORVELSessionExportError.h"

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

// What an export wrote: its folder and how many attachments it copied into it.
struct KORVELSessionExportResult {
    std::filesystem::path exportDirectory;
    std::int64_t copiedAttachmentCount = 0;
};

// Writes the portable export folder of one Session inside a parent folder. Built for each export
// over the managed attachment storage (the standard one unless overridden). Runs off the main
// thread, on a copy of the Session taken when the export began; throws an Error whose
// description the user reads.
class KORVELSessionExportService {
public:
    virtual ~KORVELSessionExportService() = default;

    virtual KORVELSessionExportResult exportSession(const KORVELSession& session, const std::filesystem::path& parentDirectory,
                                                    const std::optional<CuratedModelCatalogue>& catalogue,
                                                    const std::optional<std::string>& projectName,
                                                    const std::set<KORVELSessionExportFormat>& formats, Date exportedAt) const;

    // The application's service. Until the exporter exists it refuses every export with
    // `KORVELSessionExportError::Case::unavailable` and writes nothing.
    static std::shared_ptr<KORVELSessionExportService> standard(std::optional<std::filesystem::path> managedStorageRoot = std::nullopt);
};

}  // namespace korvel
