#include "Views/Shell/KORVELSessionExportOptionsPanel.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace korvel {

std::optional<KORVELSessionExportRequest> KORVELSessionExportOptionsPanel::run() {
    QDialog dialog(parent_);
    dialog.setObjectName("session-export-options");
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(title, &dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    auto* text = new QLabel(message, &dialog);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);

    const std::vector<std::pair<KORVELSessionExportFormat, const char*>> choices{
        {KORVELSessionExportFormat::markdown, "Markdown"},
        {KORVELSessionExportFormat::html, "HTML"},
        {KORVELSessionExportFormat::pdf, "PDF"},
    };
    std::vector<std::pair<KORVELSessionExportFormat, QCheckBox*>> boxes;
    for (const auto& [format, label] : choices) {
        auto* box = new QCheckBox(label, &dialog);
        box->setObjectName(QStringLiteral("session-export-format-") + QString::fromUtf8(exportFormatName(format).data()));
        box->setChecked(format == KORVELSessionExportFormat::markdown);
        layout->addWidget(box);
        boxes.emplace_back(format, box);
    }
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* proceed = buttons->addButton("Continue", QDialogButtonBox::AcceptRole);
    proceed->setObjectName("session-export-continue");
    proceed->setDefault(true);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    const auto formats = [&boxes] {
        std::set<KORVELSessionExportFormat> chosen;
        for (const auto& [format, box] : boxes) {
            if (box->isChecked()) chosen.insert(format);
        }
        return chosen;
    };
    const auto follow = [&] { proceed->setEnabled(!formats().empty()); };
    for (const auto& entry : boxes) QObject::connect(entry.second, &QCheckBox::toggled, &dialog, follow);
    follow();

    const bool continued = dialogScript_ ? dialogScript_(dialog) : dialog.exec() == QDialog::Accepted;
    const std::set<KORVELSessionExportFormat> chosen = formats();
    if (!continued || chosen.empty()) return std::nullopt;
    FolderChooser::Request request;
    request.title = folderTitle;
    request.prompt = "Export";
    const auto folder = folderChooser_.choose(request);
    if (!folder) return std::nullopt;
    return KORVELSessionExportRequest{*folder, chosen};
}

}  // namespace korvel
