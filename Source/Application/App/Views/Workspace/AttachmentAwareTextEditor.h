#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "Views/Workspace/AttachmentAwareTextEditorCoordinator.h"

class QMimeData;

namespace korvel {

// The multi-line editor of the composer: plain text with undo in the window's body font, Return
// that submits (Shift, Alt and Meta keep it a newline; never while an input method composes), Tab
// and Shift+Tab that move the focus on and back (Ctrl+Tab types a tab character), a
// one-shot focus request by token, and local files dropped on it handed to the owner. It stores
// nothing: every edit goes back through the owner's `setText`, and the owner passes its whole
// state again with `update`. Main thread only.
class AttachmentAwareTextEditor final : public QPlainTextEdit {
    Q_OBJECT

public:
    struct Configuration {
        QString text;
        // The draft binding's writer; called with the whole text after every edit by the user.
        std::function<void(const QString&)> setText;
        bool isEditable = true;
        std::optional<UUID> focusRequestID;
        std::function<void(const UUID&)> onFocusRequestConsumed;
        std::function<bool(const UUID&)> isFocusRequestCurrent;
        // Points; see AttachmentAwareTextEditorCoordinator::effectiveMinimumTextHeight.
        double minimumTextHeight = 78;
        // Empty: Return inserts a newline.
        std::function<void()> onSubmit;
        // Gets the dropped local files in drag order; answers whether it took them.
        std::function<bool(const QList<QUrl>&)> onFileDrop;
        // True while a file drag is over the editor, false when it leaves or drops.
        std::function<void(bool)> onFileTargeted;
    };

    static constexpr int horizontalInset = 5;
    static constexpr int verticalInset = 7;

    explicit AttachmentAwareTextEditor(Configuration configuration, QWidget* parent = nullptr);
    ~AttachmentAwareTextEditor() override;

    void update(const Configuration& configuration);

    // Brings the editor to the owner's values. Equal text leaves caret, selection and undo history
    // alone; other text replaces the content and keeps the selection, clamped to the new length.
    void synchronize(const QString& text, const QFont& font, bool isEditable);

    // The text as the owner sees it: every line break a "\n", nothing else changed.
    QString currentText() const;
    // Whether an input method is composing (a non-empty pre-edit).
    bool hasMarkedText() const { return hasMarkedText_; }
    // Between the edge and the text: horizontalInset and verticalInset.
    QMargins textInsets() const { return viewportMargins(); }
    AttachmentAwareTextEditorCoordinator& coordinator() { return coordinator_; }

    // The local file URLs among the drag's URLs, in their order.
    static QList<QUrl> fileURLs(const QMimeData* data);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void applyConfiguration(const Configuration& configuration);
    QFont bodyFont() const;
    bool acceptFileDrag(QDragMoveEvent* event);
    void endFileTargeting();

    AttachmentAwareTextEditorCoordinator coordinator_;
    std::function<void(const QString&)> setText_;
    std::function<bool(const QList<QUrl>&)> onFileDrop_;
    std::function<void(bool)> onFileTargeted_;
    bool hasMarkedText_ = false;
    bool isSynchronizing_ = false;
    bool isFileDragTargeted_ = false;
};

}  // namespace korvel
