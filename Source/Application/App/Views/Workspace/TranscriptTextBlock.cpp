/*
 * Lays out, paints and selects plain text that may grow while it is shown. The text is split at
 * line feeds into paragraphs, each made of one or more pieces with a QTextLayout of their own.
 * setText keeps the layouts that still hold and marks the rest; ensureLayout does the pending work
 * later, when a height, a paint or a hit test needs it. A layoutWidth_ of -1 means that work is
 * due. Anchor, cursor and all starts are offsets into the whole text, while lines count from their
 * piece.
 */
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
    // A click gives the block the keyboard focus, which the copy and select-all keys depend on.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Going from "ab\ncd" to "ab\ncdef\ng", the first paragraph is kept, the second grows from length
// 2 to 4 if it was laid out before, and a third is added at start 8. The old text_ must stay in
// place until the comparisons are done.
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
    // The next one may only have grown at its end: its lines but the last stay as they are.
    bool grew = false;
    if (kept < paragraphs_.size()) {
        const Paragraph& paragraph = paragraphs_[kept];
        // Growth continues from existing lines, so a paragraph that was not laid out yet doesn't
        // qualify and is made anew below.
        grew = paragraph.width > 0 && !paragraph.pieces.empty() && paragraph.start + paragraph.length <= text.size() &&
               QStringView(text).mid(paragraph.start, paragraph.length) == QStringView(text_).mid(paragraph.start, paragraph.length);
    }
    // What is painted above the first change stays as it is.
    double unchanged = 0;
    // Tops and heights are usable only while the layout is current. A selection is dropped by the
    // change and may have been painted anywhere, so with one the whole block is repainted.
    if (layoutWidth_ > 0 && anchor_ < 0) {
        if (grew) {
            const Paragraph& paragraph = paragraphs_[kept];
            unchanged = paragraph.top;
            for (std::size_t at = 0; at + 1 < paragraph.pieces.size(); ++at) unchanged += paragraph.pieces[at].height;
            const Piece& last = paragraph.pieces.back();
            // The last line is repainted too, since added text can move its words. With the
            // paragraph's top at 36 and one piece with lines at 0, 18 and 36, the repaint starts
            // at 72.
            if (last.lines > 0) unchanged += last.layout->lineAt(last.lines - 1).y();
        } else if (kept > 0) {
            unchanged = paragraphs_[kept - 1].top + paragraphs_[kept - 1].height;
        }
    }
    paragraphs_.resize(kept + (grew ? 1 : 0));
    int start = kept == 0 ? 0 : paragraphs_[kept - 1].start + paragraphs_[kept - 1].length + 1;
    if (grew) {
        Paragraph& paragraph = paragraphs_.back();
        const qsizetype feed = text.indexOf(QLatin1Char('\n'), paragraph.start + paragraph.length);
        const int length = static_cast<int>((feed < 0 ? text.size() : feed) - paragraph.start);
        // An equal length means the paragraph only gained or lost what follows it, so its layout
        // stands as it is.
        if (length != paragraph.length) {
            paragraph.length = length;
            paragraph.grown = true;
        }
        // -1 says the grown paragraph reaches the end of the text and skips the loop below.
        start = feed < 0 ? -1 : static_cast<int>(feed) + 1;
    }
    // A text that ends in a line feed gets a last, empty paragraph, which takes up a line of its
    // own.
    while (start >= 0) {
        const qsizetype feed = text.indexOf(QLatin1Char('\n'), start);
        Paragraph paragraph;
        paragraph.start = start;
        paragraph.length = static_cast<int>((feed < 0 ? text.size() : feed) - start);
        paragraphs_.push_back(std::move(paragraph));
        if (feed < 0) break;
        start = static_cast<int>(feed) + 1;
    }
    text_ = text;
    // Makes the next ensureLayout walk the paragraphs again; those that kept their width are only
    // restacked, not laid out.
    layoutWidth_ = -1;
    anchor_ = cursor_ = -1;
    setAccessibleName(text_);
    updateGeometry();
    const int dirtyTop = static_cast<int>(std::floor(unchanged));
    update(QRect(0, dirtyTop, width(), std::max(0, height() - dirtyTop)));
}

// Resetting each paragraph's width matters as much as layoutWidth_: ensureLayout would otherwise
// take the old lines as good for the same width.
void TranscriptTextBlock::forgetLayouts() {
    for (Paragraph& paragraph : paragraphs_) paragraph.width = -1;
    layoutWidth_ = -1;
}

void TranscriptTextBlock::layOut(Paragraph& paragraph, int width) const {
    // Pieces split off by earlier growth are dropped and the paragraph becomes one piece again,
    // reusing the first piece's QTextLayout.
    paragraph.pieces.resize(1);
    Piece& piece = paragraph.pieces.front();
    piece.start = paragraph.start;
    piece.length = paragraph.length;
    layOutPiece(piece, width);
    paragraph.width = width;
    paragraph.grown = false;
    paragraph.height = piece.height;
    ++paragraphLayouts_;
}

// Greedy wrapping puts every line but the last where it was before the text grew: the last line
// and what follows are laid out again from where that line starts.
void TranscriptTextBlock::layOutGrowth(Paragraph& paragraph, int width) const {
    Piece& last = paragraph.pieces.back();
    // If the last piece starts at 100 and its third line begins at character 80 with y 36, the
    // piece is cut to 80 characters, two lines and height 36, and a new piece starts at 180. Its
    // QTextLayout still holds the old third line, so readers must go by lines and height. A piece
    // with a single line is laid out again whole.
    if (last.lines >= 2) {
        const QTextLine line = last.layout->lineAt(last.lines - 1);
        Piece rest;
        rest.start = last.start + line.textStart();
        last.length = line.textStart();
        last.lines -= 1;
        last.height = line.y();
        // The push may move the pieces in memory, so last must not be used after it.
        paragraph.pieces.push_back(std::move(rest));
    }
    Piece& growing = paragraph.pieces.back();
    growing.length = paragraph.start + paragraph.length - growing.start;
    layOutPiece(growing, width);
    paragraph.grown = false;
    paragraph.height = 0;
    for (const Piece& piece : paragraph.pieces) paragraph.height += piece.height;
    ++paragraphLayouts_;
}

// Stores positions relative to the piece, so a layout stays valid when its paragraph moves up or
// down.
void TranscriptTextBlock::layOutPiece(Piece& piece, int width) const {
    if (!piece.layout) piece.layout = std::make_unique<QTextLayout>();
    QTextLayout& layout = *piece.layout;
    layout.setText(text_.mid(piece.start, piece.length));
    layout.setFont(font());
    QTextOption option(Qt::AlignLeading | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    // Keeps the shaped text after endLayout, so that repaints need not shape it again.
    layout.setCacheEnabled(true);
    const double leading = QFontMetricsF(font()).leading();
    double y = 0;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        // The leading follows the last line too. Stacked pieces therefore keep the line spacing of
        // an unsplit paragraph: with height 16 and leading 2, lines sit at 0, 18 and 36 either
        // way.
        y += line.height() + leading;
    }
    layout.endLayout();
    piece.lines = layout.lineCount();
    piece.height = y;
}

// One width is held at a time, so asking for another lays out every paragraph again. The floor of
// 1 keeps a real width from matching the -1 mark.
void TranscriptTextBlock::ensureLayout(int width) const {
    width = std::max(width, 1);
    if (width == layoutWidth_) return;
    double y = 0;
    for (Paragraph& paragraph : paragraphs_) {
        // The width is tested first because growth can reuse lines only at the width they were
        // wrapped for; a full layout also clears the grown mark.
        if (paragraph.width != width) {
            layOut(paragraph, width);
        } else if (paragraph.grown) {
            layOutGrowth(paragraph, width);
        }
        paragraph.top = y;
        y += paragraph.height;
    }
    layoutWidth_ = width;
    // Even an empty text is given the height of one line.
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

// A drag may run backwards: anchor 9 and cursor 4 give the five characters from 4.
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

// Points outside the text resolve to the closest line, so a drag may leave the block: above the
// top it is the first line, below the end the last.
int TranscriptTextBlock::positionAt(const QPoint& point) const {
    ensureLayout(width());
    if (paragraphs_.empty()) return 0;
    // The paragraph under the point, else the last one.
    std::size_t index = 0;
    while (index + 1 < paragraphs_.size() && point.y() >= paragraphs_[index].top + paragraphs_[index].height) ++index;
    const Paragraph& paragraph = paragraphs_[index];
    double y = point.y() - paragraph.top;
    for (std::size_t at = 0; at < paragraph.pieces.size(); ++at) {
        const Piece& piece = paragraph.pieces[at];
        const bool lastPiece = at + 1 == paragraph.pieces.size();
        if (y >= piece.height && !lastPiece) {
            // From here y counts from the top of the next piece, as that piece's lines do.
            y -= piece.height;
            continue;
        }
        for (int line = 0; line < piece.lines; ++line) {
            const QTextLine shown = piece.layout->lineAt(line);
            // The last line that counts also takes whatever lies below it. xToCursor answers
            // within the piece, hence the added start.
            if (y < shown.y() + shown.height() || line == piece.lines - 1) return piece.start + shown.xToCursor(point.x());
        }
        return piece.start;
    }
    return paragraph.start;
}

void TranscriptTextBlock::paintEvent(QPaintEvent* event) {
    ensureLayout(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // Without a selection both ends are 0, which leaves every piece's range empty.
    const int from = anchor_ >= 0 && cursor_ >= 0 ? std::min(anchor_, cursor_) : 0;
    const int to = anchor_ >= 0 && cursor_ >= 0 ? std::max(anchor_, cursor_) : 0;
    const QRect area = event->rect();
    for (const Paragraph& paragraph : paragraphs_) {
        if (paragraph.top + paragraph.height < area.top()) continue;
        // Paragraphs are stacked in order, so all later ones lie below the area as well.
        if (paragraph.top > area.bottom() + 1) break;
        double top = paragraph.top;
        for (const Piece& piece : paragraph.pieces) {
            const double pieceTop = top;
            top += piece.height;
            if (top < area.top() || pieceTop > area.bottom() + 1) continue;
            QList<QTextLayout::FormatRange> selections;
            // The part of the selection within this piece.
            const int start = std::max(from, piece.start);
            const int end = std::min(to, piece.start + piece.length);
            if (start < end) {
                QTextLayout::FormatRange range;
                // Format ranges count from the piece's first character: a selection from 90 to 120
                // over a piece at 100 becomes start 0 and length 20.
                range.start = start - piece.start;
                range.length = end - start;
                range.format.setBackground(palette().brush(QPalette::Highlight));
                range.format.setForeground(palette().brush(QPalette::HighlightedText));
                selections.append(range);
            }
            // Lines past those that count (the old last line of a grown piece) lie below its
            // height: the clip ends just above them.
            QRectF clip = QRectF(area) & QRectF(0, pieceTop, width(), piece.height - 0.5);
            if (clip.isEmpty()) continue;
            piece.layout->draw(&painter, QPointF(0, pieceTop), selections, clip);
        }
    }
}

void TranscriptTextBlock::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Equal ends select nothing, so a plain left click clears the selection; other buttons
        // leave it alone.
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

// In "hello world", position 8 moves back to 6 and on to 11, which selects "world". At 6 the word
// already starts there, and stepping back would take in text before it.
void TranscriptTextBlock::mouseDoubleClickEvent(QMouseEvent* event) {
    const int at = positionAt(event->position().toPoint());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text_);
    finder.setPosition(at);
    const int start = finder.isAtBoundary() && (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                          ? at
                          : static_cast<int>(finder.toPreviousBoundary());
    // The search for the start may have moved the finder, so it is set back before looking for the
    // end.
    finder.setPosition(at);
    const int end = static_cast<int>(finder.toNextBoundary());
    anchor_ = std::max(0, start);
    // At the end of the text there is no next boundary and the finder answers -1.
    cursor_ = end < 0 ? static_cast<int>(text_.size()) : end;
    update();
}

void TranscriptTextBlock::copy() {
    // With nothing selected the clipboard keeps what it holds.
    if (const QString selected = selectedText(); !selected.isEmpty()) QApplication::clipboard()->setText(selected);
}

bool TranscriptTextBlock::event(QEvent* event) {
    // Accepting the override makes Qt deliver these keys to keyPressEvent instead of to a window
    // shortcut on the same keys.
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
    // Font and direction are built into every layout, and the new height must reach the parent's
    // layout. Colours are read at paint time, so a palette change needs no new layout.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        forgetLayouts();
        updateGeometry();
    }
}

}  // namespace korvel
