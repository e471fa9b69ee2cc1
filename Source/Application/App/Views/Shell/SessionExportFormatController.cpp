/*
 * Supplies the names and texts for the export formats and keeps the set of chosen ones. The
 * choices list fixes the order that folderMessage follows, while setChecked edits the set and
 * notifies the changed callback.
 */
#include "Views/Shell/SessionExportFormatController.h"

namespace korvel {

namespace {

std::string extension(KORVELSessionExportFormat format) {
    switch (format) {
        case KORVELSessionExportFormat::markdown: return "md";
        case KORVELSessionExportFormat::html: return "html";
        case KORVELSessionExportFormat::pdf: return "pdf";
    }
    return "md";
}

SessionExportFormatController::Choice choice(KORVELSessionExportFormat format) {
    const std::string label = SessionExportFormatController::label(format);
    // For markdown the texts are "Markdown (.md)" and "Export as Markdown", followed by an
    // identifier ending in the format's name.
    return {format, label + " (." + extension(format) + ")", "Export as " + label, "export-format-" + std::string(exportFormatName(format))};
}

}  // namespace

const std::vector<SessionExportFormatController::Choice>& SessionExportFormatController::choices() {
    static const std::vector<Choice> all{choice(KORVELSessionExportFormat::markdown), choice(KORVELSessionExportFormat::html),
                                         choice(KORVELSessionExportFormat::pdf)};
    return all;
}

std::string SessionExportFormatController::label(KORVELSessionExportFormat format) {
    switch (format) {
        case KORVELSessionExportFormat::markdown: return "Markdown";
        case KORVELSessionExportFormat::html: return "HTML";
        case KORVELSessionExportFormat::pdf: return "PDF";
    }
    return "Markdown";
}

std::string SessionExportFormatController::folderMessage(const std::set<KORVELSessionExportFormat>& formats) {
    std::string labels;
    // Walks the choices rather than the set, so pdf and markdown read "Markdown, PDF" in whichever
    // order they were ticked.
    for (const Choice& each : choices()) {
        if (!formats.contains(each.format)) continue;
        if (!labels.empty()) labels += ", ";
        labels += label(each.format);
    }
    return "KORVEL will create a portable Session folder with " + labels + ", a verified manifest, schema, and available attachments.";
}

void SessionExportFormatController::setChecked(KORVELSessionExportFormat format, bool checked) {
    // insert and erase tell whether the set changed, so ticking a format twice in a row calls
    // changed once.
    const bool differs = checked ? selected_.insert(format).second : selected_.erase(format) > 0;
    if (differs && changed) changed();
}

}  // namespace korvel
