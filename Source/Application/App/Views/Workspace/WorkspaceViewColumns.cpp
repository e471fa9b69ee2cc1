#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Workspace/DefaultCompanionLauncher.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"
#include "Views/Workspace/PendingSubmissionCards.h"
#include "Views/Workspace/ReaderMessageActions.h"
#include "Views/Workspace/SessionTranscriptView.h"
#include "Views/Workspace/SessionWorkspaceHeader.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"
#include "Views/Workspace/WorkspaceView.h"

namespace korvel {

namespace {

constexpr int launcherArtworkSize = 44;
constexpr int sessionIDRole = Qt::UserRole + 1;

// The sidebar until the Notebook and Folder tree exists: the launcher, then every Session's title
// in sidebar order; choosing a row selects that Session in the window.
class SessionListSidebar final : public QWidget {
public:
    explicit SessionListSidebar(const WorkspaceView::Context& context)
        : model_(context.model),
          windowState_(context.windowState),
          modelBridge_(context.model.registrar(), {"sidebarSessions"}, this),
          windowBridge_(context.windowState.registrar(), {"selectedSessionID"}, this) {
        setObjectName("workspace-sidebar");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->setSpacing(8);
        auto* launcher = new DefaultCompanionLauncher(context.companionPreferences, context.callbacks.openDefaultCompanion,
                                                      CompanionAnimation::idle, launcherArtworkSize, this);
        layout->addWidget(launcher, 0, Qt::AlignLeft);
        list_ = new QListWidget(this);
        list_->setObjectName("workspace-session-list");
        list_->setFrameShape(QFrame::NoFrame);
        layout->addWidget(list_, 1);
        connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
            if (rebuilding_ || item == nullptr) return;
            const auto id = UUID::parse(item->data(sessionIDRole).toString().toStdString());
            if (id) windowState_.selectedSessionID.set(*id);
        });
        connect(&modelBridge_, &ObservationBridge::changed, this, [this] { rebuild(); });
        connect(&windowBridge_, &ObservationBridge::changed, this, [this] { rebuild(); });
        rebuild();
    }

    QSize sizeHint() const override { return {WorkspaceView::sidebarIdealWidth, 400}; }

private:
    void rebuild() {
        rebuilding_ = true;
        list_->clear();
        const std::optional<UUID> selected = windowState_.selectedSessionID();
        for (const SidebarSession& row : model_.sidebarSessions()) {
            auto* item = new QListWidgetItem(QString::fromStdString(row.title), list_);
            item->setData(sessionIDRole, QString::fromStdString(row.id.uuidString()));
            if (selected && row.id == *selected) list_->setCurrentItem(item);
        }
        rebuilding_ = false;
    }

    WorkspaceModel& model_;
    WorkspaceWindowState& windowState_;
    ObservationBridge modelBridge_;
    ObservationBridge windowBridge_;
    QListWidget* list_ = nullptr;
    bool rebuilding_ = false;
};

// The detail column until the Session view exists: the selected Session's header over its
// transcript and its request progress, or the welcome.
class TitleDetail final : public QWidget {
public:
    explicit TitleDetail(const WorkspaceView::Context& context)
        : model_(context.model),
          windowState_(context.windowState),

          modelBridge_(context.model.registrar(), {"sessions"}, this),
          windowBridge_(context.windowState.registrar(), {"selectedSessionID"}, this),
          reader_(readerMessageActions(context.reader)),
          callbacks_(context.callbacks) {
        setObjectName("workspace-detail");
        auto* layout = new QVBoxLayout(this);
        title_ = new QLabel(this);
        title_->setObjectName("workspace-detail-title");
        title_->setTextFormat(Qt::PlainText);
        title_->setAlignment(Qt::AlignCenter);
        title_->setWordWrap(true);
        layout->addWidget(title_, 1);
        progress_ = new ActiveRequestProgressArea(this);
        layout->addWidget(progress_);
        connect(&modelBridge_, &ObservationBridge::changed, this, [this] { showSelection(); });
        connect(&windowBridge_, &ObservationBridge::changed, this, [this] { showSelection(); });
        showSelection();
    }

protected:
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ParentChange || event->type() == QEvent::FontChange) restyle();
        QWidget::changeEvent(event);
    }

private:
    void showSelection() {
        // Read in place: a long Session is not copied for every streamed chunk.
        const std::optional<UUID> selected = windowState_.selectedSessionID();
        const KORVELSession* session = selected ? model_.findSession(*selected) : nullptr;
        title_->setText(session ? QString::fromStdString(session->title) : QStringLiteral("Welcome to KORVEL"));
        if (!session || !view_ || view_->session().id != session->id) showTranscript(session);
        if (view_) progress_->bind(view_->activeRequestProgress());
        restyle();
    }
    void showTranscript(const KORVELSession* session) {
        auto* layout = static_cast<QVBoxLayout*>(this->layout());
        delete transcript_;
        transcript_ = nullptr;
        delete header_;
        header_ = nullptr;
        progressSubscription_.reset();
        view_.reset();
        progress_->bind({});
        layout->setStretchFactor(title_, session ? 0 : 1);
        // A Session's own header carries its title.
        title_->setVisible(session == nullptr);
        if (!session) return;
        SessionWorkspaceViewModel::Given given;
        given.openDetachedSession = callbacks_.openDetachedSession;
        given.inspectorVisibilityWillChange = callbacks_.inspectorVisibilityWillChange;
        given.reader = reader_;
        view_ = std::make_unique<SessionWorkspaceViewModel>(model_, windowState_, *session, nullptr, std::move(given));
        header_ = new SessionWorkspaceHeader(*view_, {}, this);
        layout->insertWidget(1, header_);
        transcript_ = new SessionTranscriptView(*view_, this);
        layout->insertWidget(2, transcript_, 1);
        progressSubscription_ = view_->changes().observe([this] { progress_->bind(view_->activeRequestProgress()); });
    }
    void restyle() {
        title_->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::title, std::nullopt, KORVELFontVariant::proportional));
    }

    WorkspaceModel& model_;
    WorkspaceWindowState& windowState_;
    ObservationBridge modelBridge_;
    ObservationBridge windowBridge_;
    MessageReaderActions reader_;
    const WorkspaceView::Callbacks& callbacks_;
    QLabel* title_ = nullptr;
    ActiveRequestProgressArea* progress_ = nullptr;
    std::unique_ptr<SessionWorkspaceViewModel> view_;
    SessionWorkspaceHeader* header_ = nullptr;
    SessionTranscriptView* transcript_ = nullptr;
    ChangeNotifier::Subscription progressSubscription_;

public:
    ~TitleDetail() override {
        delete transcript_;
        delete header_;
        progressSubscription_.reset();
    }
};

}  // namespace

QWidget* WorkspaceView::makeSessionListSidebar(const Context& context) { return new SessionListSidebar(context); }

QWidget* WorkspaceView::makeSessionsSidebar(const Context& context) {
    WorkspaceSidebarView::Actions actions;
    actions.openInfoSettings = context.callbacks.openInfoSettings;
    actions.openDefaultCompanion = context.callbacks.openDefaultCompanion;
    return new WorkspaceSidebarView(context.model, context.windowState, context.companionPreferences, nullptr, std::move(actions));
}

QWidget* WorkspaceView::makeTitleDetail(const Context& context) { return new TitleDetail(context); }

}  // namespace korvel
