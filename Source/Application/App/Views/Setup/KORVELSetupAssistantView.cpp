#include "Views/Setup/KORVELSetupAssistantView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELApplicationBrandMark.h"
#include "Views/Shell/ObservationBridge.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

KORVELSetupAssistantView::KORVELSetupAssistantView(KORVELSetupAssistantCoordinator& coordinator, std::optional<KORVELSetupStep> initialStep,
                                                   std::function<void()> close, std::function<void()> openKORVEL, QWidget* parent)
    : QWidget(parent),
      coordinator_(coordinator),
      stateBridge_(new ObservationBridge(coordinator.registrar(), {"state"}, this)),
      closeAction_(std::move(close)),
      openKORVELAction_(std::move(openKORVEL)),
      selectedStep_(initialStep.value_or(coordinator.state().lastStep)) {
    setObjectName("setup-assistant");
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    auto* sidebar = new QWidget;
    sidebar->setObjectName("setup-sidebar");
    sidebar->setMinimumWidth(210);
    sidebar->setMaximumWidth(250);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(20, 20, 20, 20);
    side->setSpacing(18);
    side->addWidget(new KORVELApplicationBrandMark(46, KORVELTextStyle::headline, true, true));
    side->addWidget(new StyledLabel(tr("Setup Assistant"), KORVELTextStyle::caption, KORVELFontWeight::bold, StyledLabel::Tone::secondary));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(5);
    for (const KORVELSetupStep step : allSetupSteps) {
        auto* row = new QPushButton(qt(sidebarLabelOf(step)));
        row->setObjectName("setup-step-" + qt(rawValueOf(step)));
        row->setCheckable(true);
        row->setFlat(true);
        row->setAutoDefault(false);
        row->setStyleSheet("text-align: left; padding: 8px 10px;");
        connect(row, &QPushButton::clicked, this, [this, step] { selectStep(step); });
        rows->addWidget(row);
        stepButtons_[step] = row;
    }
    side->addLayout(rows);
    side->addStretch(1);
    note_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary);
    note_->setObjectName("setup-sidebar-note");
    note_->setWordWrap(true);
    side->addWidget(note_);
    split->addWidget(sidebar);

    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    auto* page = new QVBoxLayout;
    page->setContentsMargins(30, 30, 30, 30);
    pageTitle_ = new StyledLabel(QString(), KORVELTextStyle::largeTitle, KORVELFontWeight::bold);
    pageTitle_->setObjectName("setup-page-title");
    page->addWidget(pageTitle_);
    page->addStretch(1);
    column->addLayout(page, 1);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    column->addWidget(line);
    auto* navigation = new QHBoxLayout;
    navigation->setContentsMargins(24, 14, 24, 14);
    close_ = new QPushButton(tr("Close Setup"));
    close_->setObjectName("setup-close");
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, [this] {
        if (closeAction_) closeAction_();
    });
    navigation->addWidget(close_);
    navigation->addStretch(1);
    column->addLayout(navigation);
    split->addLayout(column, 1);

    connect(stateBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    refresh();
}

void KORVELSetupAssistantView::selectStep(KORVELSetupStep step) {
    selectedStep_ = step;
    coordinator_.visit(step);
    refresh();
}

QPushButton* KORVELSetupAssistantView::stepButton(KORVELSetupStep step) const { return stepButtons_.at(step); }

QString KORVELSetupAssistantView::noteText() const {
    const auto& state = coordinator_.state();
    if (state.isCompleted) return tr("Setup is complete. You can reopen this assistant from Help or Settings.");
    if (state.suppressesAutomaticPresentation) {
        return tr("Automatic startup presentation is off. You can reopen this assistant from Help or Settings.");
    }
    return tr("Until setup is complete, this assistant opens at startup. Close Setup preserves committed progress.");
}

void KORVELSetupAssistantView::openKORVEL() {
    if (openKORVELAction_) openKORVELAction_();
}

void KORVELSetupAssistantView::refresh() {
    for (const auto& [step, button] : stepButtons_) button->setChecked(step == selectedStep_);
    pageTitle_->setText(qt(pageTitleOf(selectedStep_)));
    note_->setText(noteText());
}

}  // namespace korvel
