/*
 * Turns a failed export's case and problem list into the sentence returned by `description()`.
 */
#include "Export/KORVELSessionExportError.h"

namespace korvel {

namespace {
// Puts "; " only between texts, so "a" and "b" give "a; b"; an empty list gives "", and the
// message then ends after its colon.
std::string joined(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) {
        if (!text.empty()) text += "; ";
        text += problem;
    }
    return text;
}
}  // namespace

std::string KORVELSessionExportError::description() const {
    switch (case_) {
        // Leaves the switch for the generic text below, which identifies the error by its enum
        // position; reordering the cases would change that number.
        case Case::unavailable: break;
        case Case::invalidManifest: return "KORVEL could not validate the portable export manifest: " + joined(problems_);
        case Case::invalidExportBundle: return "KORVEL could not verify the portable export files: " + joined(problems_);
        case Case::noFormatsSelected: return "Select at least one Session export format.";
        case Case::cannotCreatePDF: return "KORVEL could not create the PDF export.";
        case Case::cannotPaginatePDF: return "KORVEL could not paginate the PDF export.";
    }
    return genericErrorDescription("KORVELTessary", "KORVELSessionExportError", static_cast<int>(case_));
}

}  // namespace korvel
