#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include "Views/Shell/KORVELSessionExportOptionsPanel.h"

using namespace korvel;

TEST(KORVELSessionExportOptionsPanel, AsksForFormatsThenAFolder) {
    KORVELSessionExportOptionsPanel panel;
    QString folderTitle;
    QString folderPrompt;
    std::optional<std::filesystem::path> folder = std::filesystem::path("/home/someone/Exports");
    panel.folderChooser().setScript([&](QFileDialog& dialog) {
        folderTitle = dialog.windowTitle();
        folderPrompt = dialog.labelText(QFileDialog::Accept);
        return folder;
    });
    bool continues = true;
    std::vector<bool> continueEnabled;
    panel.setDialogScript([&](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Export Session");
        auto* proceed = dialog.findChild<QPushButton*>("session-export-continue");
        auto* markdown = dialog.findChild<QCheckBox*>("session-export-format-markdown");
        auto* pdf = dialog.findChild<QCheckBox*>("session-export-format-pdf");
        continueEnabled.push_back(proceed->isEnabled());
        markdown->setChecked(false);
        continueEnabled.push_back(proceed->isEnabled());
        pdf->setChecked(true);
        continueEnabled.push_back(proceed->isEnabled());
        return continues;
    });
    const auto request = panel.run();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->parentDirectory, "/home/someone/Exports");
    EXPECT_EQ(request->formats, std::set<KORVELSessionExportFormat>{KORVELSessionExportFormat::pdf});
    // "Continue" only while a format is ticked.
    EXPECT_EQ(continueEnabled, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(folderTitle, "Choose KORVEL Export Folder");
    EXPECT_EQ(folderPrompt, "Export");

    // Either step cancelled gives none.
    folder.reset();
    EXPECT_FALSE(panel.run().has_value());
    folder = std::filesystem::path("/tmp");
    continues = false;
    folderTitle.clear();
    EXPECT_FALSE(panel.run().has_value());
    EXPECT_TRUE(folderTitle.isEmpty());
}
