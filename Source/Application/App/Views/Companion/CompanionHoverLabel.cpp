#include "Views/Companion/CompanionHoverLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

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

}  // namespace

CompanionHoverLabel::CompanionHoverLabel(QWidget& host, CompanionHoverLabelEdge edge, int topClearance)
    : QWidget(host.window()), host_(host), edge_(edge), topClearance_(topClearance) {
    setObjectName(QStringLiteral("companion-hover-label"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFont(labelFont(*this));
    hide();
    host_.installEventFilter(this);
    // The label lives in the window, not in its host: a host that goes first (a recycled
    // transcript card) takes its label with it.
    connect(&host_, &QObject::destroyed, this, [this] {
        hide();
        deleteLater();
    });
}

void CompanionHoverLabel::setText(const QString& text) {
    if (text_ == text) return;
    text_ = text;
    updateGeometry();
    if (text_.isEmpty()) hide();
    else if (pointerInside_) showOverHost();
    update();
}

QSize CompanionHoverLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text_) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

bool CompanionHoverLabel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &host_) {
        switch (event->type()) {
            case QEvent::Enter:
                pointerInside_ = true;
                showOverHost();
                break;
            case QEvent::Leave:
            case QEvent::Hide:
                pointerInside_ = false;
                hide();
                break;
            case QEvent::Move:
            case QEvent::Resize:
                if (isVisible()) place();
                break;
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CompanionHoverLabel::showOverHost() {
    if (text_.isEmpty() || !host_.isVisible()) return;
    place();
    show();
    raise();
}

void CompanionHoverLabel::place() {
    if (parentWidget() != host_.window()) setParent(host_.window());
    const QSize size = sizeHint();
    const QPoint hostTopLeft = host_.mapTo(host_.window(), QPoint(0, 0));
    const int x = edge_ == CompanionHoverLabelEdge::leading ? hostTopLeft.x() : hostTopLeft.x() + host_.width() - size.width();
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
