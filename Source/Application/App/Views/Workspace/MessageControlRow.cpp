/*
 * Keeps a message's buttons in step with its turn and passes their clicks to the view model.
 * `update` stores the turn and presentation, asks the view for the state of the controls and
 * applies just the differences. The click handlers are connected once and read the stored turn
 * when they fire, so a row can be given another turn without reconnecting. The actions menu is
 * filled each time it is about to open, by the function that other menus can call as well. The row
 * holds the view by reference, so the view has to outlive it.
 */
#include "Views/Workspace/MessageControlRow.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Workspace/ReaderPauseResumeButton.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"
#include "Views/Workspace/TranscriptSymbols.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Sets the object name along with the look, so the identifier follows the turn the button serves.
void apply(QToolButton& button, const MessageButtonState& state) {
    TranscriptSymbols::assign(button, state.symbol);
    button.setObjectName(qt(state.identifier));
    button.setEnabled(state.enabled);
    button.setToolTip(qt(state.help));
    button.setAccessibleName(qt(state.accessibilityLabel));
}

// The button starts without icon, name or help; `apply` supplies them on the first `update`.
QToolButton* plainButton(QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIconSize(QSize(15, 15));
    return button;
}

}  // namespace

// The entries hold the view by reference, so it has to live as long as they can be triggered.
void fillMessageActionsMenu(QMenu& menu, SessionWorkspaceViewModel& view, const KORVELTurn& turn,
                            const SessionMessagePresentation& presentation) {
    using Kind = MessageActionItem::Kind;
    // Clearing first lets the same menu be filled again and again without doubling its entries.
    menu.clear();
    for (const MessageActionItem& item : view.messageActions(turn, presentation)) {
        if (item.kind == Kind::divider) {
            menu.addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (item.kind == Kind::pauseResume) {
            // Relies on an item of this kind carrying its `pauseResume` details; they are read
            // without a check.
            const std::string& sourceID = item.pauseResume->sourceID;
            const MessageReaderActions& reader = view.given().reader;
            // Read once, while filling: the verb and the icon stay as they are until the menu is
            // filled again.
            const bool paused = reader.paused(sourceID);
            const QString verb = paused ? QStringLiteral("Resume") : QStringLiteral("Pause");
            action = menu.addAction(TranscriptSymbols::icon(paused ? "play.fill" : "pause.fill"), verb);
            action->setObjectName(qt(item.pauseResume->identifier));
            action->setToolTip(verb + QStringLiteral(" reading ") + qt(item.pauseResume->subject));
            // The entry is added in any case and merely hidden when the reader is elsewhere.
            action->setVisible(reader.reading(sourceID));
        } else {
            action = menu.addAction(TranscriptSymbols::icon(item.symbol), qt(item.title));
            action->setEnabled(item.enabled);
        }
        // The turn and presentation are captured by value, so an entry still acts on the message
        // it was built for if the row moves on to another turn. `menu` as the context ends the
        // connection with the menu.
        QObject::connect(action, &QAction::triggered, &menu, [&view, kind = item.kind, turn, presentation] {
            view.performMessageAction(kind, turn, presentation);
        });
    }
}

MessageControlRow::MessageControlRow(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    readAloud_ = plainButton(this);
    copy_ = plainButton(this);
    actions_ = plainButton(this);
    actions_->setPopupMode(QToolButton::InstantPopup);
    actions_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    menu_ = new QMenu(this);
    actions_->setMenu(menu_);
    // Filling at this moment picks up the current turn and reader state, and spares rows whose
    // menu is never opened the work.
    connect(menu_, &QMenu::aboutToShow, this, [this] { fillMessageActionsMenu(*menu_, view_, turn_, presentation_); });
    layout->addWidget(readAloud_);
    layout->addWidget(copy_);
    layout->addWidget(actions_);
    connect(readAloud_, &QToolButton::clicked, this, [this] { view_.toggleReading(turn_); });
    // The text copied is the one the card showed when it was last updated.
    connect(copy_, &QToolButton::clicked, this, [this] { view_.copyMessage(turn_.finalAnswerText(), turn_.id); });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The first call counts as a new turn because the pause button does not exist yet. That applies
// all the states and creates the button, so `refresh` at the end has something to work on.
void MessageControlRow::update(const KORVELTurn& turn, const SessionMessagePresentation& presentation) {
    const bool sameTurn = pauseResume_ != nullptr && turn_.id == turn.id;
    // A refresh of an unchanged turn copies nothing.
    if (!sameTurn || !showsTheSameMessage(turn_, turn)) turn_ = turn;
    // Compared first so that an equal presentation is not copied.
    if (!(presentation_ == presentation)) presentation_ = presentation;
    MessageControlsState controls = view_.messageControls(turn_, presentation_);
    // Only what changed is applied: a new icon or text would lay the card out again.
    if (!sameTurn || controls.readAloud != controls_.readAloud) apply(*readAloud_, controls.readAloud);
    if (!sameTurn || controls.copy != controls_.copy) apply(*copy_, controls.copy);
    if (!sameTurn || controls.actions != controls_.actions) apply(*actions_, controls.actions);
    // Has to come before `rebuildPauseResume`, which reads the new source from `controls_`.
    controls_ = std::move(controls);
    if (!sameTurn) rebuildPauseResume();
    // Runs on each update, also for the same turn, so the button can catch up with a reader that
    // changed in the meantime.
    pauseResume_->refresh();
}

// Creates the button once and afterwards points it at the new source, which keeps the widget and
// its place in the row.
void MessageControlRow::rebuildPauseResume() {
    const MessagePauseResumeState& state = controls_.pauseResume;
    if (pauseResume_ != nullptr) {
        pauseResume_->setSource(state.sourceID, state.subject, state.identifier);
        return;
    }
    pauseResume_ = new ReaderPauseResumeButton(view_.given().reader, state.sourceID, state.subject, state.identifier, state.showsTitle,
                                               view_.model().mainExecutor(), this);
    pauseResume_->setIconSize(QSize(15, 15));
    // Index 1 puts it between read aloud and copy, which the constructor added first. The cast
    // holds because the constructor installs a `QHBoxLayout`.
    static_cast<QHBoxLayout*>(layout())->insertWidget(1, pauseResume_);
}

}  // namespace korvel
