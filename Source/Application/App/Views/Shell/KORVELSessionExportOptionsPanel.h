#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

#include "Export/KORVELSessionExport.h"
#include "Views/Shell/FolderChooser.h"

class QCheckBox;
class QPushButton;

namespace korvel {

// Asks which formats a Session export writes and where it goes: first the application-modal
// "Export Session" dialog (information icon, message, an accessory of one check box per format,
// all ticked, "Continue" as default and enabled while a format is ticked, and "Cancel"; Escape
// and closing the window cancel), then Qt's own folder chooser "Choose KORVEL Export Folder"
// with the prompt "Export" and a line naming what the export will hold. The choice of formats is
// SessionExportFormatController's. `run` returns the request, or none when either step is
// cancelled; nothing is remembered between calls. Main thread only.
class KORVELSessionExportOptionsPanel {
public:
    static constexpr const char* title = "Export Session";
    static constexpr const char* message =
        "Choose one or more document formats. The portable export will also include its verified manifest, schema, and "
        "available attachments.";
    static constexpr const char* folderTitle = "Choose KORVEL Export Folder";

    // Answers the formats dialog in place of the user: gets it built, not shown; true continues.
    using DialogScript = std::function<bool(QDialog&)>;

    explicit KORVELSessionExportOptionsPanel(QWidget* parent = nullptr) : parent_(parent), folderChooser_(parent) {}
    virtual ~KORVELSessionExportOptionsPanel() = default;

    virtual std::optional<KORVELSessionExportRequest> run();

    void setDialogScript(DialogScript script) { dialogScript_ = std::move(script); }
    FolderChooser& folderChooser() { return folderChooser_; }

private:
    QWidget* parent_;
    FolderChooser folderChooser_;
    DialogScript dialogScript_;
};

}  // namespace korvel
