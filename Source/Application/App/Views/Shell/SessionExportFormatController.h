#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Export/KORVELSessionExport.h"

namespace korvel {

// The format choice of the Session export options panel, without widgets: which formats are
// ticked (all three at the start of every call), whether "Continue" may be pressed, and the
// message the folder chooser shows. The dialog mirrors it and tells it of every tick.
// Main thread only.
class SessionExportFormatController {
public:
    struct Choice {
        KORVELSessionExportFormat format;
        std::string title;           // "Markdown (.md)"
        std::string accessibleName;  // "Export as Markdown"
        std::string objectName;      // "export-format-markdown"
    };

    // Markdown, HTML, PDF, in this order.
    static const std::vector<Choice>& choices();
    // "Markdown", "HTML", "PDF".
    static std::string label(KORVELSessionExportFormat format);
    // "KORVEL will create a portable Session folder with " + the labels of `formats` in the order
    // of `choices` joined by ", " + ", a verified manifest, schema, and available attachments."
    static std::string folderMessage(const std::set<KORVELSessionExportFormat>& formats);

    bool isChecked(KORVELSessionExportFormat format) const { return selected_.contains(format); }
    // Ticks or clears one format; `changed` runs when that changed anything.
    void setChecked(KORVELSessionExportFormat format, bool checked);
    const std::set<KORVELSessionExportFormat>& selectedFormats() const { return selected_; }
    // "Continue": at least one format ticked.
    bool canContinue() const { return !selected_.empty(); }
    std::string folderMessage() const { return folderMessage(selected_); }

    std::function<void()> changed;

private:
    std::set<KORVELSessionExportFormat> selected_{KORVELSessionExportFormat::markdown, KORVELSessionExportFormat::html,
                                                  KORVELSessionExportFormat::pdf};
};

}  // namespace korvel
