/*
 * Builds the message composer and keeps it in step with the view model. Every change notice runs
 * refresh(), which assembles a whole new configuration and hands it to the same text editor. State
 * goes down that way, while edits, drops, focus results and submits come back through the
 * configuration's callbacks. The widget stores no draft itself, so the text shown is what the view
 * model reports.
 */
#include "Views/Workspace/SessionMessageEditor.h"

#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/SessionAttachmentURLPolicy.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

constexpr int editorMaximumHeight = 130;

AttachmentAwareTextEditor::Configuration configurationFor(SessionWorkspaceViewModel& view) {
    using Presentation = SessionWorkspaceViewModel::Presentation;
    const bool companion = view.presentation() == Presentation::companion;
    // A copy of the id, so the focus callback below goes on consuming requests for the Session it
    // was configured for.
    const UUID sessionID = view.session().id;
    AttachmentAwareTextEditor::Configuration configuration;
    configuration.text = QString::fromStdString(view.displayedComposerDraft());
    configuration.setText = [&view](const QString& text) { view.setDraft(text.toStdString()); };
    configuration.isEditable = view.isComposerEditable();
    configuration.focusRequestID = view.windowState().composerFocusToken(sessionID);
    configuration.onFocusRequestConsumed = [&view, sessionID](const UUID& token) {
        view.windowState().consumeComposerFocusRequest(token, sessionID);
    };
    configuration.isFocusRequestCurrent = [&view](const UUID& token) { return view.isFocusRequestCurrent(token); };
    configuration.minimumTextHeight = companion ? 28 : 78;
    // Outside the companion onSubmit keeps its initial value, so this code wires no submit action
    // there.
    if (companion) configuration.onSubmit = [&view] { view.submitCurrentRequest(); };
    configuration.onFileDrop = [&view](const QList<QUrl>& urls) {
        return view.dropAttachments(SessionAttachmentURLPolicy::canonicalFilePaths(urls));
    };
    configuration.onFileTargeted = [&view](bool targeted) { view.setDroppingAttachments(targeted); };
    return configuration;
}

}  // namespace

SessionMessageEditor::SessionMessageEditor(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    editor_ = new AttachmentAwareTextEditor(configurationFor(view_), this);
    editor_->setObjectName(QStringLiteral("message-composer"));
    // Grows with its text up to this height, then scrolls.
    editor_->setMaximumHeight(editorMaximumHeight);
    editor_->setAccessibleDescription(
        QStringLiteral("Enter the next request or drop supported files to attach them to the selected Session"));
    layout->addWidget(editor_);
    // Subscribed after editor_ is set, since refresh() dereferences it. The first refresh() then
    // supplies the accessible name and focus policy, which the constructor has not set.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void SessionMessageEditor::refresh() {
    editor_->update(configurationFor(view_));
    const QString name = QString::fromStdString(view_.messageEditorAccessibleName());
    // Setting the name notifies assistive technology, so an unchanged name is not set again on
    // each view model change.
    if (editor_->accessibleName() != name) editor_->setAccessibleName(name);
    // NoFocus takes a read-only composer out of both the Tab order and click focus.
    editor_->setFocusPolicy(view_.isComposerEditable() ? Qt::StrongFocus : Qt::NoFocus);
}

}  // namespace korvel
