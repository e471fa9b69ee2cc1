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
    // The paragraphs both texts hold whole from the start keep their layouts.
    std::size_t kept = 0;
    while (kept < paragraphs_.size()) {
        const Paragraph& paragraph = paragraphs_[kept];
        const int end = paragraph.start + paragraph.length;
        const bool whole = end < text_.size() && end < text.size() && text.at(end) == QLatin1Char('\n') &&
                           QStringView(text).mid(paragraph.start, paragraph.length) == QStringView(text_).mid(paragraph.start, paragraph.length);
        if (!whole) break;
        ++kept;
    }
    paragraphs_.resize(kept);
    int start = kept == 0 ? 0 : paragraphs_.back().start + paragraphs_.back().length + 1;
    while (true) {
        const qsizetype feed = text.indexOf(QLatin1Char('\n'), start);
        Paragraph paragraph;
        paragraph.start = start;
        paragraph.length = static_cast<int>((feed < 0 ? text.size() : feed) - start);
        paragraphs_.push_back(std::move(paragraph));
        if (feed < 0) break;
        start = static_cast<int>(feed) + 1;
    }
    text_ = text;
    layoutWidth_ = -1;
    anchor_ = cursor_ = -1;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

void TranscriptTextBlock::forgetLayouts() {
    for (Paragraph& paragraph : paragraphs_) paragraph.width = -1;
    layoutWidth_ = -1;
}

void TranscriptTextBlock::layOut(Paragraph& paragraph, int width) const {
    if (!paragraph.layout) paragraph.layout = std::make_unique<QTextLayout>();
    QTextLayout& layout = *paragraph.layout;
    layout.setText(text_.mid(paragraph.start, paragraph.length));
    layout.setFont(font());
    QTextOption option(Qt::AlignLeading | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    const double leading = QFontMetricsF(font()).leading();
    double y = 0;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height() + leading;
    }
    layout.endLayout();
    paragraph.width = width;
    paragraph.height = y;
    ++paragraphLayouts_;
}

void TranscriptTextBlock::ensureLayout(int width) const {
    width = std::max(width, 1);
    if (width == layoutWidth_) return;
    double y = 0;
    for (Paragraph& paragraph : paragraphs_) {
        if (paragraph.width != width) layOut(paragraph, width);
        paragraph.top = y;
        y += paragraph.height;
    }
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
    if (paragraphs_.empty()) return 0;
    // The paragraph under the point, else the last one.
    std::size_t index = 0;
    while (index + 1 < paragraphs_.size() && point.y() >= paragraphs_[index].top + paragraphs_[index].height) ++index;
    const Paragraph& paragraph = paragraphs_[index];
    const QTextLayout& layout = *paragraph.layout;
    const double y = point.y() - paragraph.top;
    for (int line = 0; line < layout.lineCount(); ++line) {
        const QTextLine at = layout.lineAt(line);
        if (y < at.y() + at.height() || line == layout.lineCount() - 1) return paragraph.start + at.xToCursor(point.x());
    }
    return paragraph.start;
}

void TranscriptTextBlock::paintEvent(QPaintEvent* event) {
    ensureLayout(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const int from = anchor_ >= 0 && cursor_ >= 0 ? std::min(anchor_, cursor_) : 0;
    const int to = anchor_ >= 0 && cursor_ >= 0 ? std::max(anchor_, cursor_) : 0;
    const QRect area = event->rect();
    for (const Paragraph& paragraph : paragraphs_) {
        if (paragraph.top + paragraph.height < area.top()) continue;
        if (paragraph.top > area.bottom() + 1) break;
        QList<QTextLayout::FormatRange> selections;
        // The part of the selection within this paragraph.
        const int start = std::max(from, paragraph.start);
        const int end = std::min(to, paragraph.start + paragraph.length);
        if (start < end) {
            QTextLayout::FormatRange range;
            range.start = start - paragraph.start;
            range.length = end - start;
            range.format.setBackground(palette().brush(QPalette::Highlight));
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            selections.append(range);
        }
        paragraph.layout->draw(&painter, QPointF(0, paragraph.top), selections, area);
    }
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
        forgetLayouts();
        updateGeometry();
    }
}

}  // namespace korvel
