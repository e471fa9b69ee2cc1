/*
 * Shows the state of the current or last maintenance operation: title, outcome, progress, times
 * and notice. rebuild throws away the content and makes it afresh from the coordinator when a
 * tracked value changes, while a one-second timer merely rewrites the time labels through
 * refreshTimes. The buttons alter the coordinator or call reveal_ and do not change widgets
 * themselves; the new look comes back through the observation bridge. updateTimer keeps the timer
 * going only while an operation runs and the widget is visible, which is why show and hide events
 * call it too.
 */
#include "Views/Maintenance/MaintenanceStatusArea.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Maintenance/MaintenanceStatusText.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {

namespace {

const QColor completedGreen(0x1f, 0x8a, 0x3b);
const QColor failedRed(0xc6, 0x28, 0x28);

void tint(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

// Digits of equal width keep the row from shifting as the seconds change. Font and colour come
// from the parent, which therefore must not be null.
QLabel* timeLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::monospacedDigits));
    QColor colour = parent->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.68);
    tint(*label, colour);
    return label;
}

}  // namespace

MaintenanceStatusArea::MaintenanceStatusArea(KORVELMaintenanceCoordinator& coordinator, std::function<void(const std::filesystem::path&)> reveal,
                                             std::function<Date()> now, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), reveal_(std::move(reveal)), now_(std::move(now)) {
    setObjectName("maintenance-operation-monitor");
    setAccessibleName(tr("Maintenance status"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    outer->addWidget(divider);
    content_ = new QWidget(this);
    content_->setAutoFillBackground(true);
    content_->setBackgroundRole(QPalette::Button);  // the theme's surface
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(36, 12, 36, 12);
    contentLayout_->setSpacing(10);
    outer->addWidget(content_);

    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &MaintenanceStatusArea::refreshTimes);
    // rebuild uses the timer, the content layout and the bridge, so it can first run once the
    // three exist.
    bridge_ = new ObservationBridge(coordinator_.registrar, this);
    connect(bridge_, &ObservationBridge::changed, this, &MaintenanceStatusArea::rebuild);
    rebuild();
}

MaintenanceStatusArea::~MaintenanceStatusArea() = default;

void MaintenanceStatusArea::refresh() { rebuild(); }

bool MaintenanceStatusArea::isTimerRunning() const { return timer_->isActive(); }

void MaintenanceStatusArea::rebuild() {
    // These point into the widgets about to be deleted. refreshTimes takes a null elapsed_ as the
    // sign that no times are shown.
    elapsed_ = nullptr;
    remaining_ = nullptr;
    remainingTime_ = nullptr;
    while (QLayoutItem* item = contentLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater, because the click that led here may come from a button among these
            // widgets, still busy with its handler. Hiding it at once keeps the old content from
            // showing until the event loop deletes it.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands over the layout item, and deleting it does not delete the widget.
        delete item;
    }
    std::optional<KORVELMaintenanceProgress> progress;
    std::optional<Date> startedAt;
    bool isRunning = false;
    bool collapsed = false;
    std::optional<KORVELMaintenanceCoordinator::Outcome> outcome;
    bool hasNotice = false;
    // Values read inside track are the ones whose change brings another rebuild. The last two are
    // read and discarded so that a late reveal path or a new estimate counts too, and the reads
    // come before the early return so that an empty area notices an operation starting.
    bridge_->track([&] {
        progress = coordinator_.progress();
        startedAt = coordinator_.startedAt();
        isRunning = coordinator_.isRunning();
        collapsed = coordinator_.isStatusCollapsed();
        outcome = coordinator_.outcome();
        hasNotice = coordinator_.notice().has_value();
        (void)coordinator_.revealURL();
        (void)coordinator_.estimatedCompletionAt();
    });
    const bool hasStatus = progress && startedAt;
    if (parentWidget() != nullptr) {
        // As a child the area follows the status directly. As a window of its own it is hidden
        // when the status goes, and shown again only if it was hidden here; a window that has not
        // been shown yet or was closed by its owner stays as it is.
        setVisible(hasStatus);
    } else if (!hasStatus && isVisible()) {
        hide();
        hiddenWhileEmpty_ = true;
    } else if (hasStatus && hiddenWhileEmpty_) {
        hiddenWhileEmpty_ = false;
        show();
    }
    if (!hasStatus) {
        updateTimer();
        return;
    }
    const bool hasDetails = isRunning || hasNotice;

    auto* header = new QWidget(content_);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(3);
    auto* title = new StyledLabel(QString::fromUtf8(rawValue(progress->operation).data()), KORVELTextStyle::headline, std::nullopt,
                                  StyledLabel::Tone::primary, header);
    title->setObjectName("maintenance-status-title");
    titles->addWidget(title);

    auto* label = new QWidget(header);
    label->setObjectName("maintenance-status-label");
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(4);
    // Holds as long as no outcome is set. A cancelled operation gets a symbol but no colour, and
    // so takes the secondary tone below.
    QString text = tr("In progress");
    const char* symbol = nullptr;
    std::optional<QColor> colour;
    if (outcome == KORVELMaintenanceCoordinator::Outcome::completed) {
        text = tr("Completed");
        symbol = "checkmark.circle.fill";
        colour = completedGreen;
    } else if (outcome == KORVELMaintenanceCoordinator::Outcome::cancelled) {
        text = tr("Cancelled");
        symbol = "minus.circle";
    } else if (outcome == KORVELMaintenanceCoordinator::Outcome::failed) {
        text = tr("Failed");
        symbol = "exclamationmark.triangle.fill";
        colour = failedRed;
    }
    const StyledLabel::Tone tone = colour ? StyledLabel::Tone::primary : StyledLabel::Tone::secondary;
    auto* labelText = new StyledLabel(text, KORVELTextStyle::caption, std::nullopt, tone, label);
    labelText->setObjectName("maintenance-status-label-text");
    if (symbol != nullptr) {
        auto* icon = new QLabel(label);
        icon->setObjectName("maintenance-status-label-icon");
        SymbolIcon::assign(*icon, symbol, 12, colour.value_or(QColor()));
        labelRow->addWidget(icon);
    }
    labelRow->addWidget(labelText);
    labelRow->addStretch(1);
    if (colour) {
        tint(*label, *colour);
        tint(*labelText, *colour);
        // The themed root re-applies palettes; the outcome colour must survive it.
        labelText->setStyleSheet(QStringLiteral("color: %1").arg(colour->name()));
    }
    titles->addWidget(label);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    headerRow->addSpacing(8);
    if (hasDetails) {
        auto* toggle = new QPushButton(collapsed ? tr("Show Details") : tr("Hide Details"), header);
        toggle->setObjectName("toggle-maintenance-status-details");
        // isStatusCollapsed is tracked, so the toggled value returns as a rebuild that swaps the
        // caption and the details.
        connect(toggle, &QPushButton::clicked, this, [this] { coordinator_.toggleStatusDetails(); });
        headerRow->addWidget(toggle);
    }
    if (!isRunning) {
        auto* dismiss = new QPushButton(tr("Dismiss"), header);
        dismiss->setObjectName("dismiss-maintenance-status");
        connect(dismiss, &QPushButton::clicked, this, [this] { coordinator_.dismissStatus(); });
        headerRow->addWidget(dismiss);
    }
    contentLayout_->addWidget(header);

    if (hasDetails && !collapsed) {
        QWidget* details = makeDetails(isRunning);
        // Measured before the widget joins a layout: details up to detailsMaximumHeight are placed
        // directly, taller ones go into a scroll area of that fixed height.
        const int natural = details->sizeHint().height();
        if (natural <= detailsMaximumHeight) {
            contentLayout_->addWidget(details);
        } else {
            auto* scroll = makeVerticalScrollArea(content_, QStringLiteral("maintenance-status-details-scroll"));
            scroll->setFixedHeight(detailsMaximumHeight);
            scroll->setWidget(details);
            scroll->viewport()->setAutoFillBackground(false);
            // Has to follow setWidget, which turns the background fill on for the widget it takes.
            // With both fills off the surface of content_ shows through.
            details->setAutoFillBackground(false);
            contentLayout_->addWidget(scroll);
        }
    }
    refreshTimes();
    updateTimer();
}

// Precondition: the coordinator has progress, as the value is taken without a test; rebuild calls
// this only when it does. Shows phase, bar and times for a running operation, or the notice and
// its file button for a finished one.
QWidget* MaintenanceStatusArea::makeDetails(bool isRunning) {
    auto* details = new QWidget(content_);
    details->setObjectName("maintenance-status-details");
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    const KORVELMaintenanceProgress progress = *coordinator_.progress();
    if (isRunning) {
        auto* phase = new StyledLabel(QString::fromStdString(progress.phase), KORVELTextStyle::subheadline, KORVELFontWeight::medium,
                                      StyledLabel::Tone::primary, details);
        phase->setObjectName("maintenance-status-phase");
        phase->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(phase);
        if (progress.detail) {
            auto* detail = new StyledLabel(QString::fromStdString(*progress.detail), KORVELTextStyle::caption, std::nullopt,
                                           StyledLabel::Tone::secondary, details);
            detail->setObjectName("maintenance-status-detail");
            detail->setWordWrap(true);
            // Room for two lines: with a line spacing of 15 the height stops at 32 pixels.
            detail->setMaximumHeight(detail->fontMetrics().lineSpacing() * 2 + 2);
            detail->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            column->addWidget(detail);
        }
        auto* bar = new QProgressBar(details);
        bar->setObjectName("maintenance-status-progress");
        bar->setTextVisible(false);
        if (const std::optional<double> fraction = progressFraction(progress)) {
            bar->setRange(0, 1000);
            // A fraction of 0.5 sets 500 of 1000 steps. The cast cuts off, so 0.9996 gives 999 and
            // the bar is full only at 1.
            bar->setValue(static_cast<int>(*fraction * 1000));
            column->addWidget(bar);
            auto* count = timeLabel(QString::fromStdString(progressCountText(progress)), details);
            count->setObjectName("maintenance-status-count");
            column->addWidget(count);
        } else {
            // Minimum and maximum both zero make Qt draw a busy bar, for work whose extent is
            // unknown.
            bar->setRange(0, 0);
            column->addWidget(bar);
        }
        auto* times = new QWidget(details);
        auto* row = new QHBoxLayout(times);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(timeLabel(tr("Elapsed"), times));
        elapsed_ = timeLabel(QString(), times);
        elapsed_->setObjectName("maintenance-status-elapsed");
        row->addWidget(elapsed_);
        row->addStretch(1);
        row->addSpacing(8);
        // Caption and time share one container, so refreshTimes can hide them together.
        remaining_ = new QWidget(times);
        remaining_->setObjectName("maintenance-status-remaining");
        auto* remainingRow = new QHBoxLayout(remaining_);
        remainingRow->setContentsMargins(0, 0, 0, 0);
        remainingRow->setSpacing(4);
        remainingRow->addWidget(timeLabel(tr("Estimated remaining"), remaining_));
        remainingTime_ = timeLabel(QString(), remaining_);
        remainingTime_->setObjectName("maintenance-status-remaining-time");
        remainingRow->addWidget(remainingTime_);
        row->addWidget(remaining_);
        column->addWidget(times);
    } else if (const std::optional<std::string> notice = coordinator_.notice()) {
        auto* text = new StyledLabel(QString::fromStdString(*notice), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, details);
        text->setObjectName("maintenance-operation-notice");
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(text);
        if (const std::optional<std::filesystem::path> url = coordinator_.revealURL()) {
            auto* show = new QPushButton(tr("Show in File Manager"), details);
            show->setObjectName("show-maintenance-result-in-finder");
            SymbolIcon::assign(*show, "folder");
            // The path the coordinator holds, never one rebuilt from the text shown.
            connect(show, &QPushButton::clicked, this, [this, path = *url] {
                if (reveal_) reveal_(path);
            });
            auto* buttonRow = new QHBoxLayout();
            buttonRow->addWidget(show);
            buttonRow->addStretch(1);
            column->addLayout(buttonRow);
        }
    }
    return details;
}

void MaintenanceStatusArea::refreshTimes() {
    // The three pointers are set together in makeDetails, so this one test covers remaining_ and
    // remainingTime_ too.
    if (elapsed_ == nullptr) return;
    const Date now = now_();
    if (const std::optional<Date> started = coordinator_.startedAt()) {
        elapsed_->setText(QString::fromStdString(elapsedTimeText(now.timeIntervalSinceReferenceDate - started->timeIntervalSinceReferenceDate)));
    }
    const std::optional<Date> end = coordinator_.estimatedCompletionAt();
    // An estimate that has passed is hidden, not counted below zero: with the end at 100 and now
    // at 90 the label counts 10 seconds, and from 100 on it is gone.
    const bool ahead = end && *end > now;
    remaining_->setVisible(ahead);
    if (ahead) remainingTime_->setText(QString::fromStdString(countdownText(end->timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate)));
}

void MaintenanceStatusArea::updateTimer() {
    const bool wanted = coordinator_.isRunning() && isVisible();
    // start on a running timer would begin its second anew, and frequent rebuilds could then hold
    // back the tick; hence the check.
    if (wanted && !timer_->isActive()) timer_->start();
    if (!wanted) timer_->stop();
}

// isVisible is false while the widget is being built, so a run already under way gets its timer
// here.
void MaintenanceStatusArea::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateTimer();
}

// Qt has already cleared the visible state when hiding the widget sends this event, so updateTimer
// stops the timer.
void MaintenanceStatusArea::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateTimer();
}

}  // namespace korvel
