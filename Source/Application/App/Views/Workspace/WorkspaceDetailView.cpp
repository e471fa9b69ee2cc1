/*
 * Fills the detail column with a host for the selected Session and a welcome placeholder that
 * carries two buttons. The base class is given the placeholder and three of the callbacks first;
 * the constructor body then fetches that placeholder, adds the buttons to it and wires them up.
 */
#include "Views/Workspace/WorkspaceDetailView.h"

#include <QPushButton>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Shell/ContentUnavailableView.h"

namespace korvel {

namespace {

// Made without a parent, because it is an argument to the base constructor and so is built before
// the view itself.
ContentUnavailableView* welcome() {
    auto* view = new ContentUnavailableView(QStringLiteral("Welcome to KORVEL"), "cpu",
                                            QStringLiteral("Create a Session to begin private, local work. Install and manage "
                                                           "supported models in Settings > Models."));
    view->setObjectName(QStringLiteral("workspace-detail-welcome"));
    return view;
}

}  // namespace

WorkspaceDetailView::WorkspaceDetailView(WorkspaceModel& model, ReaderService& reader, WorkspaceWindowState& windowState,
                                         std::function<void(const UUID&)> openDetachedSession, std::function<void()> openSetupAssistant,
                                         std::function<void(bool)> inspectorVisibilityWillChange, SessionExportActions exportSession,
                                         QWidget* parent)
    : SessionViewHost(model, reader, windowState,
                      {std::move(openDetachedSession), std::move(inspectorVisibilityWillChange), std::move(exportSession)}, welcome(), parent) {
    setObjectName(QStringLiteral("workspace-detail"));
    // The base hands the placeholder back as a more general type. The cast is unchecked and rests
    // on welcome() having made it, so returning another kind of widget there needs a change here.
    auto* placeholder = static_cast<ContentUnavailableView*>(this->placeholder());
    create_ = new QPushButton(QStringLiteral("Create Session"));
    create_->setObjectName(QStringLiteral("create-session"));
    create_->setToolTip(QStringLiteral("Create a new Session"));
    create_->setDefault(true);
    finishSetup_ = new QPushButton(QStringLiteral("Finish Setup\u2026"));
    finishSetup_->setObjectName(QStringLiteral("finish-setup"));
    finishSetup_->setToolTip(QStringLiteral("Open the KORVEL Setup Assistant"));
    placeholder->addAction(create_);
    placeholder->addAction(finishSetup_);
    // `this->` is needed for both accessors: the constructor's parameters have the same names and
    // are not captured.
    connect(create_, &QPushButton::clicked, this, [this] {
        this->windowState().selectedSessionID.set(this->model().createSession(true));
    });
    // Still intact at this point, as the base constructor was given only the other three
    // callbacks.
    connect(finishSetup_, &QPushButton::clicked, this, [openSetupAssistant = std::move(openSetupAssistant)] {
        if (openSetupAssistant) openSetupAssistant();
    });
}

}  // namespace korvel
