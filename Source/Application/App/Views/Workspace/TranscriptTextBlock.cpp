#include "Views/Workspace/TranscriptTextBlock.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

namespace korvel {

TranscriptTextBlock::TranscriptTextBlock(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void TranscriptTextBlock::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    layoutWidth_ = -1;
    anchor_ = cursor_ = -1;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

void TranscriptTextBlock::ensureLayout(int width) const {
    width = std::max(width, 1);
    if (width == layoutWidth_) return;
    // Line feeds end lines; the layout counts them as line separators of the same length.
    QString shown = text_;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout_.setText(shown);
    layout_.setFont(font());
    QTextOption option(Qt::AlignLeading | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout_.setTextOption(option);
    layout_.setCacheEnabled(true);
    const double leading = QFontMetricsF(font()).leading();
    double y = 0;
    layout_.beginLayout();
    while (true) {
        QTextLine line = layout_.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height() + leading;
    }
    layout_.endLayout();
    layoutWidth_ = width;
    layoutHeight_ = std::max(static_cast<int>(std::ceil(y)), QFontMetrics(font()).height());
}

int TranscriptTextBlock::heightForWidth(int width) const {
    ensureLayout(width);
    return layoutHeight_;
}

QSize TranscriptTextBlock::sizeHint() const {
    // The height that counts is the one for the given width; this one needs no new layout.
    const int width = layoutWidth_ > 0 ? layoutWidth_ : 200;
    return {width, layoutWidth_ > 0 ? layoutHeight_ : QFontMetrics(font()).height()};
}

QSize TranscriptTextBlock::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

QString TranscriptTextBlock::selectedText() const {
    if (anchor_ < 0 || cursor_ < 0 || anchor_ == cursor_) return {};
    const int from = std::min(anchor_, cursor_);
    return text_.mid(from, std::abs(cursor_ - anchor_));
}

void TranscriptTextBlock::selectAll() {
    anchor_ = 0;
    cursor_ = static_cast<int>(text_.size());
    update();
}

int TranscriptTextBlock::positionAt(const QPoint& point) const {
    ensureLayout(width());
    for (int index = 0; index < layout_.lineCount(); ++index) {
        const QTextLine line = layout_.lineAt(index);
        if (point.y() < line.y() + line.height() || index == layout_.lineCount() - 1) return line.xToCursor(point.x());
    }
    return 0;
}

void TranscriptTextBlock::paintEvent(QPaintEvent* event) {
    ensureLayout(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    QList<QTextLayout::FormatRange> selections;
    if (anchor_ >= 0 && cursor_ >= 0 && anchor_ != cursor_) {
        QTextLayout::FormatRange range;
        range.start = std::min(anchor_, cursor_);
        range.length = std::abs(cursor_ - anchor_);
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(range);
    }
    layout_.draw(&painter, QPointF(0, 0), selections, event->rect());
}

void TranscriptTextBlock::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        anchor_ = cursor_ = positionAt(event->position().toPoint());
        update();
    }
    // Taken here so a drag selects; the card hears the click through its event filter.
    event->accept();
}

void TranscriptTextBlock::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && anchor_ >= 0) {
        cursor_ = positionAt(event->position().toPoint());
        update();
    }
}

void TranscriptTextBlock::mouseDoubleClickEvent(QMouseEvent* event) {
    const int at = positionAt(event->position().toPoint());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text_);
    finder.setPosition(at);
    const int start = finder.isAtBoundary() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                          ? at
                          : static_cast<int>(finder.toPreviousBoundary());
    finder.setPosition(at);
    const int end = static_cast<int>(finder.toNextBoundary());
    anchor_ = std::max(0, start);
    cursor_ = end < 0 ? static_cast<int>(text_.size()) : end;
    update();
}

void TranscriptTextBlock::copy() {
    if (const QString selected = selectedText(); !selected.isEmpty()) QApplication::clipboard()->setText(selected);
}

bool TranscriptTextBlock::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void TranscriptTextBlock::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TranscriptTextBlock::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        layoutWidth_ = -1;
        updateGeometry();
    }
}

}  // namespace korvel
