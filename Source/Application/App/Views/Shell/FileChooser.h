#pragma once

#include <QFileDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace korvel {

// Asks the user for one or more existing files with the desktop's file dialog (QFileDialog,
// window-modal, non-blocking). The dialog offers the files of the given MIME types: a type and
// every type that inherits it ("text/plain" takes source code), and "image/*"-style patterns for
// a whole family; or, when name patterns are given, the files matching them. Tests script the
// answer. Main thread only.
class FileChooser final {
public:
    struct Request {
        QString title;
        std::vector<std::string> mimeTypes;
        // File-name patterns ("*.zip"), used in place of `mimeTypes` when given.
        QStringList namePatterns;
        // One file only, when false.
        bool multipleFiles = true;
        // Qt's own dialog in place of the desktop's.
        bool nonNative = false;
    };
    // The chosen files, or an error text; an empty list when the user cancelled.
    struct Outcome {
        QList<QUrl> files;
        std::optional<QString> error;
    };
    using Completion = std::function<void(const Outcome&)>;
    // Answers in place of the user: gets the prepared dialog, not shown, and returns the outcome.
    using Script = std::function<Outcome(QFileDialog&)>;

    explicit FileChooser(QWidget* parent = nullptr) : parent_(parent) {}
    ~FileChooser();
    FileChooser(const FileChooser&) = delete;
    FileChooser& operator=(const FileChooser&) = delete;

    // Opens the dialog; `completion` runs once when it closes. A chooser already open stays and
    // the new request is dropped.
    void choose(const Request& request, Completion completion);
    bool isOpen() const { return dialog_ != nullptr; }

    void setScript(Script script) { script_ = std::move(script); }

    // The file-name patterns of the types, sorted and each once ("*.txt", "*.md", …).
    static QStringList globPatterns(const std::vector<std::string>& mimeTypes);

private:
    QWidget* parent_;
    Script script_;
    QPointer<QFileDialog> dialog_;
};

}  // namespace korvel
