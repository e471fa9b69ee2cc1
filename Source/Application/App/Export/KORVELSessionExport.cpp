#include "Export/KORVELSessionExport.h"

namespace korvel {

std::string_view exportFormatName(KORVELSessionExportFormat format) {
    switch (format) {
        case KORVELSessionExportFormat::markdown: return "markdown";
        case KORVELSessionExportFormat::html: return "html";
        case KORVELSessionExportFormat::pdf: return "pdf";
    }
    return "markdown";
}

KORVELSessionExportResult KORVELSessionExportService::exportSession(const KORVELSession&, const std::filesystem::path&,
                                                                    const std::optional<CuratedModelCatalogue>&,
                                                                    const std::optional<std::string>&,
                                                                    const std::set<KORVELSessionExportFormat>&, Date) const {
    throw KORVELSessionExportError(KORVELSessionExportError::Case::unavailable);
}

std::shared_ptr<KORVELSessionExportService> KORVELSessionExportService::standard(std::optional<std::filesystem::path>) {
    return std::make_shared<KORVELSessionExportService>();
}

}  // namespace korvel
