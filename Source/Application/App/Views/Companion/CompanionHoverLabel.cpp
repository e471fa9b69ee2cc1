/*
 * Shows a short text above a host widget once the pointer has stayed on it for hoverDelay. The
 * label is a child of the host's window and learns what happens through event filters on the host,
 * that window and its native window. Entering the host starts a timer; leaving it, or hiding,
 * closing or minimising the window, cancels the timer and hides the label. Each hover has its own
 * epoch, so a late timer callback cannot show the label for an earlier one.
 */
#include "Views/Companion/CompanionHoverLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

namespace korvel {
namespace {

constexpr int horizontalPadding = 10;
constexpr int verticalPadding = 7;

QFont labelFont(const QWidget& widget) {
    QFont font = widget.font();
    font.setPointSizeF(12);
    font.setWeight(QFont::Medium);
    return font;
}

// Qt still counts a minimised window as visible, hence the second test.
bool isShownWindow(const QWidget& window) { return window.isVisible() && !window.isMinimized(); }

}  // namespace

CompanionHoverLabel::CompanionHoverLabel(QWidget& host, CompanionHoverLabelEdge edge, int topClearance, Executor& executor)
    : QWidget(host.window()), host_(host), edge_(edge), topClearance_(topClearance), executor_(executor), windowMayShowLabel_(isShownWindow) {
    setObjectName(QStringLiteral("companion-hover-label"));
    // Otherwise a label lying over the host would take the pointer, cause a Leave and hide itself.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFont(labelFont(*this));
    hide();
    host_.installEventFilter(this);
    watchWindow();
    // The label lives in the window, not in its host: a host that goes first (a recycled
    // transcript card) takes its label with it.
    connect(&host_, &QObject::destroyed, this, [this] {
        pending_.cancel();
        hide();
        deleteLater();
    });
}

CompanionHoverLabel::~CompanionHoverLabel() { pending_.cancel(); }

// A new text also ends a running wait or a shown label; it appears only after the pointer enters
// the host again.
void CompanionHoverLabel::setText(const QString& text) {
    if (text_ == text) return;
    cancelHover();
    text_ = text;
    updateGeometry();
    update();
}

void CompanionHoverLabel::cancelHover() {
    // Cleared along with the timer, so that a callback already on its way finds no matching epoch.
    epoch_.reset();
    pending_.cancel();
    pending_ = TimerHandle();
    if (isLabelVisible_) {
        isLabelVisible_ = false;
        hide();
    }
}

bool CompanionHoverLabel::mayShow() const {
    const QWidget* window = host_.window();
    return window != nullptr && host_.isVisible() && windowMayShowLabel_ && windowMayShowLabel_(*window);
}

void CompanionHoverLabel::startHover() {
    cancelHover();
    if (text_.isEmpty() || !mayShow()) return;
    const UUID epoch = UUID::random();
    epoch_ = epoch;
    QPointer<CompanionHoverLabel> self(this);
    pending_ = executor_.postAfter(hoverDelay, [self, epoch] {
        // The label may be gone, the hover over or the window hidden by the time the delay ends,
        // so everything is checked again.
        if (self == nullptr || self->epoch_ != epoch || !self->mayShow()) return;
        self->pending_ = TimerHandle();
        self->showLabel();
    });
}

void CompanionHoverLabel::showLabel() {
    isLabelVisible_ = true;
    place();
    show();
    raise();
}

// Moves the filters to the host's present window. The native window can appear later than the
// widget, so the window's Show event calls this again, and the early return needs both to be
// unchanged.
void CompanionHoverLabel::watchWindow() {
    QWidget* window = host_.window();
    if (window == window_ && (window == nullptr || window->windowHandle() == windowHandle_)) return;
    if (window != window_) {
        if (window_ != nullptr) window_->removeEventFilter(this);
        window_ = window;
        // A host that is itself the window already carries this filter from the constructor.
        if (window_ != nullptr && window_ != &host_) window_->installEventFilter(this);
    }
    if (windowHandle_ != nullptr) windowHandle_->removeEventFilter(this);
    windowHandle_ = window != nullptr ? window->windowHandle() : nullptr;
    if (windowHandle_ != nullptr) windowHandle_->installEventFilter(this);
}

bool CompanionHoverLabel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &host_) {
        switch (event->type()) {
            case QEvent::Enter: startHover(); break;
            case QEvent::Leave:
            case QEvent::Hide: cancelHover(); break;
            case QEvent::ParentChange:
                if (host_.window() != window_) {
                    cancelHover();
                    watchWindow();
                }
                break;
            case QEvent::Move:
            case QEvent::Resize:
                if (isLabelVisible_) place();
                break;
            default: break;
        }
    } else if (watched == window_) {
        switch (event->type()) {
            case QEvent::Hide:
            case QEvent::Close: cancelHover(); break;
            case QEvent::Show: watchWindow(); break;
            case QEvent::WindowStateChange:
                if (window_->isMinimized()) cancelHover();
                break;
            default: break;
        }
    } else if (watched == windowHandle_ && event->type() == QEvent::Expose) {
        // Expose also arrives when the window stops being exposed, so the condition is asked again
        // here.
        if (window_ == nullptr || !windowMayShowLabel_ || !windowMayShowLabel_(*window_)) cancelHover();
    }
    return QWidget::eventFilter(watched, event);
}

QSize CompanionHoverLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // A text 80 wide and 16 high gives a label of 100 by 30.
    return {metrics.horizontalAdvance(text_) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

void CompanionHoverLabel::place() {
    QWidget* window = host_.window();
    // setParent hides a widget, which is why showLabel calls place() before show().
    if (parentWidget() != window) setParent(window);
    const QSize size = sizeHint();
    const QPoint hostTopLeft = host_.mapTo(window, QPoint(0, 0));
    // With a host at x 200, 40 wide, and a label 100 wide, the leading edge gives 200; the other
    // gives 140, so both right edges meet at 240.
    const int x = edge_ == CompanionHoverLabelEdge::leading ? hostTopLeft.x() : hostTopLeft.x() + host_.width() - size.width();
    // With the host's top at 300, a clearance of 6 and a height of 30, the label starts at 264.
    const int y = hostTopLeft.y() - topClearance_ - size.height();
    setGeometry(x, y, size.width(), size.height());
}

void CompanionHoverLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(path, QColor(0, 0, 0, 230));
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace korvel
