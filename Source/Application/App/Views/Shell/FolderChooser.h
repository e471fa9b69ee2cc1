#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace korvel {

// Asks the user for one existing folder with the desktop's folder dialog (QFileDialog, modal).
// Tests script the answer. Main thread only.
class FolderChooser final {
public:
    struct Request {
        QString title;
        // The accept button's title; the dialog's own when empty.
        QString prompt;
        // Where the dialog opens; the home folder when empty.
        std::filesystem::path startFolder;
        // Whether the dialog offers to make a new folder (read-only when not).
        bool allowsCreation = true;
        // Qt's own dialog in place of the desktop's, which could ignore `allowsCreation`.
        bool nonNative = false;
        // A plain-text line above the folder list ("folder-chooser-message"); shown by Qt's own
        // dialog only, so a message makes the dialog Qt's own.
        QString message;
    };

    // Answers in place of the user: gets the prepared dialog, not shown, and returns the choice.
    using Script = std::function<std::optional<std::filesystem::path>(QFileDialog&)>;

    explicit FolderChooser(QWidget* parent = nullptr) : parent_(parent) {}

    // The chosen folder; none when the user cancels.
    std::optional<std::filesystem::path> choose(const Request& request);

    void setScript(Script script) { script_ = std::move(script); }

private:
    QWidget* parent_;
    Script script_;
};

}  // namespace korvel
