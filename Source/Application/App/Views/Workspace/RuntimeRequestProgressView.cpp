/*
 * Shows one runtime request's progress and keeps its age current. A new value flows from
 * setProgress through a rebuilt presentation into applyProgress, which fills the title, count and
 * bar and ends in refresh. The one-second timer enters at refresh directly, so a tick rewrites
 * just the status line and the accessible name. Both paths read progress_, receivedAt_ and
 * presentation_, which therefore have to be replaced together. Appearance is a separate path, run
 * at construction and again on palette, font or parent changes.
 */
#include "Views/Workspace/RuntimeRequestProgressView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

namespace {

// The whole view as one accessible element: its texts combined, no children of its own.
class CombinedProgressAccessible final : public QAccessibleWidget {
public:
    // Taking the concrete view type here is what makes the static_cast in text() valid.
    explicit CombinedProgressAccessible(RuntimeRequestProgressView* view) : QAccessibleWidget(view, QAccessible::ProgressBar) {}

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // The name is the widget's accessible name: title, count and status line.
    QString text(QAccessible::Text kind) const override {
        // Value is answered with the count label; the other kinds, the name among them, go to the
        // base class, which reads what refresh() last set.
        if (kind == QAccessible::Value) return static_cast<const RuntimeRequestProgressView*>(widget())->presentation().countLabel;
        return QAccessibleWidget::text(kind);
    }
};

// Qt offers this factory objects of other classes too; null declines them, so their own
// accessibility stays in place.
QAccessibleInterface* combinedProgressFactory(const QString& className, QObject* object) {
    if (className != QLatin1String(RuntimeRequestProgressView::staticMetaObject.className())) return nullptr;
    auto* view = qobject_cast<RuntimeRequestProgressView*>(object);
    return view != nullptr ? new CombinedProgressAccessible(view) : nullptr;
}

// QProgressBar counts in int; larger counts are scaled down together so the share stays.
std::pair<int, int> barRange(std::int64_t completed, std::int64_t total) {
    // A total of 0 becomes 1, because QProgressBar shows a busy animation for the range 0 to 0. A
    // completed count outside 0 to top is clamped.
    const std::int64_t top = std::max<std::int64_t>(total, 1);
    // Small totals get divisor 1 and pass unchanged. For a total of 4294967296 the quotient is 2
    // and the divisor 3, so the maximum is 1431655765, and a completed count of 2147483648 becomes
    // 715827882, still about half.
    const std::int64_t divisor = top / INT_MAX + 1;
    const std::int64_t value = std::clamp<std::int64_t>(completed, 0, top);
    return {static_cast<int>(value / divisor), static_cast<int>(top / divisor)};
}

}  // namespace

RuntimeRequestProgressView::RuntimeRequestProgressView(const RuntimeRequestProgress& progress, Clock clock, QWidget* parent)
    : QWidget(parent), progress_(progress), clock_(std::move(clock)), receivedAt_(clock_()), presentation_(progress) {
    // The factory list belongs to the whole process, so the first view built registers it and
    // later ones skip this.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(combinedProgressFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName("request-runtime-progress");

    title_ = new QLabel(this);
    count_ = new QLabel(this);
    bar_ = new QProgressBar(this);
    status_ = new QLabel(this);
    for (QLabel* label : {title_, count_, status_}) label->setTextFormat(Qt::PlainText);
    bar_->setTextVisible(false);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title_);
    row->addStretch(1);
    row->addWidget(count_);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    stack->addLayout(row);
    stack->addWidget(bar_);
    stack->addWidget(status_, 0, Qt::AlignLeft);

    applyAppearance();
    applyProgress();
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &RuntimeRequestProgressView::refresh);
    timer_.start();
}

void RuntimeRequestProgressView::setProgress(const RuntimeRequestProgress& progress) {
    if (progress == progress_) return;
    progress_ = progress;
    // The arrival time is taken only after the equality test above, so repeating a value lets
    // "Last update" go on counting.
    receivedAt_ = clock_();
    presentation_ = RuntimeRequestProgressPresentation(progress_);
    applyProgress();
}

QString RuntimeRequestProgressView::statusText() const { return status_->text(); }

void RuntimeRequestProgressView::applyProgress() {
    title_->setText(presentation_.title);
    count_->setText(presentation_.countLabel);
    const bool showsBar = progress_.stage != RuntimeRequestProgressStage::generating;
    bar_->setVisible(showsBar);
    if (showsBar) {
        const auto [value, maximum] = barRange(progress_.completedUnits, progress_.totalUnits);
        // The range goes first: QProgressBar ignores a value outside its current range, so 60
        // would be lost on a bar still ending at 10.
        bar_->setRange(0, maximum);
        bar_->setValue(value);
        bar_->setAccessibleName(presentation_.title);
        bar_->setAccessibleDescription(presentation_.countLabel);
    }
    refresh();
}

void RuntimeRequestProgressView::refresh() {
    // Clamped at 0 so that a clock set back does not give a negative age. With 12 seconds reported
    // and an age of 3, the line shows the label for 15 seconds elapsed and for 3 seconds since the
    // update.
    const double age = std::max(0.0, clock_().timeIntervalSinceReferenceDate - receivedAt_.timeIntervalSinceReferenceDate);
    QString text = "Elapsed " + RuntimeRequestProgressPresentation::durationLabel(progress_.elapsedSeconds + age);
    if (presentation_.measuredRateLabel) text += " \u00B7 " + *presentation_.measuredRateLabel;
    text += " \u00B7 Last update " + RuntimeRequestProgressPresentation::durationLabel(age) + " ago";
    status_->setText(text);
    setAccessibleName(presentation_.title + ", " + presentation_.countLabel + ", " + text);
}

void RuntimeRequestProgressView::applyAppearance() {
    applying_ = true;
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    title_->setFont(typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    count_->setFont(typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::monospaced));
    status_->setFont(typography.font(KORVELTextStyle::caption2, std::nullopt, KORVELFontVariant::monospaced));
    QPalette secondary = status_->palette();
    // Read from the view's palette, since the label's own still holds the faded colour of the
    // previous call.
    QColor quieter = palette().color(QPalette::WindowText);
    quieter.setAlphaF(0.62);
    secondary.setColor(QPalette::WindowText, quieter);
    status_->setPalette(secondary);
    applying_ = false;
}

void RuntimeRequestProgressView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Ignores changes that arrive while applyAppearance is itself setting fonts and palettes.
    if (applying_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) {
        applyAppearance();
    }
}

}  // namespace korvel
