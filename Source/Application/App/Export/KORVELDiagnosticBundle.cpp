#include "Export/KORVELDiagnosticBundle.h"

namespace korvel {

std::string KORVELDiagnosticBundleError::description() const {
    return genericErrorDescription("KORVELTessary", "KORVELDiagnosticBundleError", static_cast<int>(case_));
}

KORVELDiagnosticBundleResult KORVELDiagnosticBundleService::exportBundle(const std::filesystem::path&, Date,
                                                                         const std::optional<JSON>&) const {
    throw KORVELDiagnosticBundleError(KORVELDiagnosticBundleError::Case::unavailable);
}

std::shared_ptr<KORVELDiagnosticBundleService> KORVELDiagnosticBundleService::standard() {
    return std::make_shared<KORVELDiagnosticBundleService>();
}

}  // namespace korvel
