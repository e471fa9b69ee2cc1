#pragma once

#include <QPixmap>
#include <QWidget>

#include <string>

#include "Application/Workspace/SessionMessagePresentation.h"
#include "KORVELCore/Sessions/KORVELTurn.h"

class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace korvel {

class MessageControlRow;
class TranscriptTextBlock;
class ReasoningOutputDisclosure;
class SessionWorkspaceViewModel;

// The card of one turn in a Session's transcript: a rounded surface (the user's or the
// assistant's colour) with an outline that marks the inspector's turn, and a soft shadow; inside,
// top to bottom: the speaker and (user turns) the controls, the model and timing labels (stacked
// when they do not fit side by side), the app-information and fallback labels, the reasoning,
// the separation notice, the message as selectable plain text, the reader's progress with a stop
// button, the attachment chips, the outcome status, the retry button and (assistant turns) a
// footer with the controls. Every model text is shown as plain text.
//
// The card keeps a copy of the turn it shows; `bind` shows another turn or a newer form of it
// and re-lays only what changed. A click anywhere selects the turn in the inspector without
// showing it; a secondary click (or the menu key) opens the message's actions; Space or Return on
// the focused card selects it as a click does. Object name
// "session-turn-<id>". Main thread only.
class SessionMessageCard final : public QWidget {
    Q_OBJECT

public:
    explicit SessionMessageCard(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);

    // True when the card took a new turn or a changed form of it; false when it only refreshed.
    bool bind(const KORVELTurn& turn);
    // Re-reads the view's derived state (selection, reader, copy feedback) for the turn shown.
    void refresh();
    const KORVELTurn& turn() const { return turn_; }
    bool isSelected() const { return selected_; }
    bool isUser() const { return turn_.role == KORVELTurnRole::user; }

    // The whole card's height at this width.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // The actions the context menu would offer now.
    void fillContextMenu(QMenu& menu);

    QLabel* roleLabel() const { return role_; }
    QLabel* modelLabel() const { return modelText_; }
    QLabel* timingLabel() const { return timing_; }
    TranscriptTextBlock* messageText() const { return message_; }
    MessageControlRow* controlRow() const { return controls_; }
    bool metadataStacked() const;

signals:
    // The card or one of its controls took the focus.
    void focusArrived(QWidget* widget, Qt::FocusReason reason);

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyAppearance();
    void rebuildOptionalRows();
    std::string optionalRowsSignature() const;
    void watchClicks(QWidget* widget);
    int shadowMargin() const;

    SessionWorkspaceViewModel& view_;
    KORVELTurn turn_;
    SessionMessagePresentation presentation_;
    bool bound_ = false;
    std::string optionalRows_;
    bool selected_ = false;
    QPoint pressAt_;
    bool pressed_ = false;

    QLabel* role_;
    QWidget* header_;
    QWidget* metadata_;
    QLabel* modelIcon_;
    QLabel* modelText_;
    QLabel* timing_;
    QWidget* disclosure_ = nullptr;
    QWidget* fallback_ = nullptr;
    ReasoningOutputDisclosure* reasoning_ = nullptr;
    QWidget* separationNotice_ = nullptr;
    TranscriptTextBlock* message_;
    QWidget* readerProgress_ = nullptr;
    QLabel* readerProgressText_ = nullptr;
    QScrollArea* chips_ = nullptr;
    QWidget* outcome_ = nullptr;
    QWidget* retry_ = nullptr;
    QWidget* footer_;
    MessageControlRow* controls_;
};

}  // namespace korvel
