/*
 * Builds the export service from its standard factory, passing no first argument and a shared,
 * const Qt PDF writer.
 */
#include "Views/Shell/ProgramSessionExport.h"

#include "ExportPDF/QtSessionExportPDFWriter.h"

namespace korvel {

std::shared_ptr<KORVELSessionExportService> programSessionExportService() {
    return KORVELSessionExportService::standard(std::nullopt, std::make_shared<const QtSessionExportPDFWriter>());
}

}  // namespace korvel
