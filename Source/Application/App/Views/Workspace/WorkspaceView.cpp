/*
 * Lays out the main workspace window and keeps it in step with WorkspaceViewModel. The constructor
 * builds the toolbar, banner and splitter once; after that each `changed` signal runs refresh,
 * which copies the view model's state into the widgets. Both refresh and showEvent also ask for a
 * pending alert or confirmation, which schedulePresentation queues and presentPending shows, one
 * per pass, until none is left. Clicks on the toggle and the banner's buttons go straight to the
 * view model, so the widgets take no decisions of their own.
 */
#include "Views/Workspace/WorkspaceView.h"
#include "Views/Shell/PostOnce.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemeBackdrop.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// The banner's translucent surface, drawn over the backdrop.
class RecoveryBanner final : public QFrame {
public:
    using QFrame::QFrame;

protected:
    // An alpha of 225 out of 255, about 88%, lets a little of the backdrop through. The border is
    // drawn along the bottom edge only.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor surface = KORVELThemedRoot::themeFor(this).surface;
        surface.setAlpha(225);
        painter.fillRect(rect(), surface);
        painter.setPen(KORVELThemedRoot::themeFor(this).border);
        painter.drawLine(rect().bottomLeft(), rect().bottomRight());
    }
};

}  // namespace

WorkspaceView::WorkspaceView(WorkspaceModel& model, ReaderService& reader, CompanionPreferences& companionPreferences,
                             CompanionDesktopState& companion, WorkspaceWindowState& windowState, Callbacks callbacks,
                             Columns columns, QWidget* parent)
    : QWidget(parent),
      callbacks_(std::move(callbacks)),
      viewModel_(new WorkspaceViewModel(model, reader, companion, windowState, this)),
      alertPresenter_(this) {
    setObjectName("workspace-root");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName("workspace-toolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    sidebarToggle_ = new QToolButton(toolbar_);
    sidebarToggle_->setObjectName("sessions-sidebar-toggle");
    sidebarToggle_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    sidebarToggle_->setFocusPolicy(Qt::StrongFocus);
    SymbolIcon::assign(*sidebarToggle_, "sidebar.left");
    connect(sidebarToggle_, &QToolButton::clicked, viewModel_, &WorkspaceViewModel::toggleSidebar);
    toolbar_->addWidget(sidebarToggle_);
    auto* spacer = new QWidget(toolbar_);
    // The expanding spacer takes the free width and so pushes the Private Mode button to the far
    // end of the toolbar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    auto* privateMode = new PrivateModeButton(model, false, 0, CompanionHoverLabelEdge::trailing, toolbar_);
    privateMode->setObjectName("workspace-private-mode");
    // A QToolBar shows and hides an added widget through its action, so the action is kept for
    // refresh; calling setVisible on the button itself would not work.
    privateModeAction_ = toolbar_->addWidget(privateMode);
    layout->addWidget(toolbar_);

    banner_ = new RecoveryBanner(this);
    banner_->setObjectName("session-store-recovery");
    auto* bannerLayout = new QVBoxLayout(banner_);
    bannerLayout->setContentsMargins(12, 12, 12, 12);
    bannerLayout->setSpacing(8);
    auto* heading = new QWidget(banner_);
    auto* headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(6);
    auto* icon = new QLabel(heading);
    SymbolIcon::assign(*icon, "externaldrive.badge.exclamationmark", 18);
    auto* title = new QLabel(WorkspaceViewModel::recoveryBannerTitle, heading);
    title->setObjectName("session-store-recovery-title");
    title->setTextFormat(Qt::PlainText);
    title->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional));
    headingLayout->addWidget(icon);
    headingLayout->addWidget(title);
    headingLayout->addStretch(1);
    bannerLayout->addWidget(heading);
    bannerMessage_ = new QLabel(banner_);
    bannerMessage_->setObjectName("session-store-recovery-message");
    bannerMessage_->setTextFormat(Qt::PlainText);
    bannerMessage_->setWordWrap(true);
    bannerMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    bannerMessage_->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::proportional));
    bannerLayout->addWidget(bannerMessage_);
    bannerActions_ = new QWidget(banner_);
    auto* actions = new QHBoxLayout(bannerActions_);
    actions->setContentsMargins(0, 0, 0, 0);
    auto* exportButton = new QPushButton(WorkspaceViewModel::exportButtonTitle, bannerActions_);
    exportButton->setObjectName("session-store-recovery-export");
    auto* retryButton = new QPushButton(WorkspaceViewModel::retryButtonTitle, bannerActions_);
    retryButton->setObjectName("session-store-recovery-retry");
    bannerProgress_ = new QProgressBar(bannerActions_);
    // A range of 0 to 0 makes QProgressBar show a moving busy indicator, as there is no known
    // share of the work to display.
    bannerProgress_->setRange(0, 0);
    bannerProgress_->setTextVisible(false);
    bannerProgress_->setFixedSize(64, 8);
    actions->addWidget(exportButton, 0, Qt::AlignVCenter);
    actions->addWidget(retryButton, 0, Qt::AlignVCenter);
    actions->addWidget(bannerProgress_, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    bannerLayout->addWidget(bannerActions_);
    connect(exportButton, &QPushButton::clicked, viewModel_, &WorkspaceViewModel::exportRecoveryData);
    connect(retryButton, &QPushButton::clicked, viewModel_, &WorkspaceViewModel::retryLoading);
    layout->addWidget(banner_);

    // Uses the member callbacks_, since the parameter has been moved from. The context itself
    // lives only until the constructor ends, so a factory may keep references to the objects it
    // names but not to the context.
    const Context context{model, reader, companionPreferences, windowState, callbacks_};
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName("workspace-split");
    // Without this a drag could shrink the sidebar to nothing while the view model still counted
    // it as shown, and the toggle would offer to hide a sidebar already gone.
    splitter_->setChildrenCollapsible(false);
    // A factory that is set must return a widget, not null, because the result is used at once.
    // The splitter becomes the parent of both columns when they are added.
    sidebar_ = columns.sidebar ? columns.sidebar(context) : makeSessionsSidebar(context);
    detail_ = columns.detail ? columns.detail(context) : makeDetailView(context);
    sidebar_->setMinimumWidth(sidebarMinimumWidth);
    sidebar_->setMaximumWidth(sidebarMaximumWidth);
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detail_);
    // Stretch factors 0 and 1 give the width gained by a growing window to the detail column.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({sidebarIdealWidth, 10000});
    layout->addWidget(splitter_, 1);

    connect(viewModel_, &WorkspaceViewModel::changed, this, &WorkspaceView::refresh);
    // Has to come after the building, because refresh uses the toolbar, banner and sidebar
    // pointers set above. The view is not visible yet, so this call queues no alert.
    refresh();
}

WorkspaceView::~WorkspaceView() = default;

void WorkspaceView::refresh() {
    const QString toggleTitle = viewModel_->sidebarToggleTitle();
    sidebarToggle_->setText(toggleTitle);
    sidebarToggle_->setToolTip(toggleTitle);
    sidebarToggle_->setAccessibleName(toggleTitle);
    privateModeAction_->setVisible(viewModel_->showsPrivateModeButton());

    banner_->setVisible(viewModel_->showsRecoveryBanner());
    bannerMessage_->setText(viewModel_->recoveryMessage());
    const bool busy = viewModel_->isRecoveryOperationInProgress();
    // Disabling the container disables both buttons in it, so neither an export nor a retry can be
    // clicked while one is under way.
    bannerActions_->setEnabled(!busy);
    bannerProgress_->setVisible(busy);

    sidebar_->setVisible(viewModel_->columnVisibility() == WorkspaceViewModel::ColumnVisibility::all);
    schedulePresentation();
}

// Alerts that arise while the view is hidden are not queued, so they are asked for again on each
// show.
void WorkspaceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    viewModel_->appeared();
    schedulePresentation();
}

void WorkspaceView::paintEvent(QPaintEvent* event) {
    const QRegion area = KORVELThemedRoot::uncoveredRegion(*this, event->region());
    if (area.isEmpty()) return;
    QPainter painter(this);
    painter.setClipRegion(area);
    // The backdrop is given the full rect() and only clipped to the area, so a partial repaint
    // lines up with what is already on screen.
    KORVELThemeBackdrop::paint(painter, QRectF(rect()), KORVELThemedRoot::themeFor(this));
}

// Queues a pass only if none is running or queued, the view is visible and there is something to
// show. It does not present directly because refresh calls it from within the `changed` signal,
// and presenting waits for the user's answer.
void WorkspaceView::schedulePresentation() {
    if (presenting_ || presentationQueued_ || !isVisible()) return;
    if (!viewModel_->confirmsRecoveryReload() && !viewModel_->currentAlert()) return;
    postOnce(this, presentationQueued_, [this] { presentPending(); });
}

// Reads the state afresh, since it may have changed after the pass was queued; if nothing is
// pending any more, nothing is shown. The reload confirmation goes before any alert.
void WorkspaceView::presentPending() {
    if (presenting_ || !isVisible()) return;
    // Stays set while the alert waits and while its answer is handled. Answering can emit
    // `changed`, and the refresh that follows must not queue a second presentation on top of this
    // one.
    presenting_ = true;
    if (viewModel_->confirmsRecoveryReload()) {
        const KORVELAlertResponse response = alertPresenter_.present(WorkspaceViewModel::reloadConfirmation());
        viewModel_->answerReloadConfirmation(response.buttonIndex == 1);
    } else if (const auto alert = viewModel_->currentAlert()) {
        const KORVELAlertResponse response = alertPresenter_.present(alert->alert);
        viewModel_->answerAlert(*alert, response.buttonIndex);
    }
    presenting_ = false;
    // Makes up for requests turned away meanwhile. With an error and a fallback notice both
    // pending, the first pass shows the error, answering clears it, and this call queues the
    // notice.
    schedulePresentation();
}

}  // namespace korvel
