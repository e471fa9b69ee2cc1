#pragma once

#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <vector>

namespace korvel {

// A message's text, word-wrapped at the widget's width and shown exactly as written (never as
// markup). Each paragraph (a line feed ends one) is laid out once per text and width, and the
// height for a width comes from those layouts, so a long transcript pays for each message's text
// once; a new text keeps the layouts of the paragraphs it shares with the old one from the start,
// and of the lines but the last of a paragraph that only grew at its end, so text streaming onto
// the end re-lays only the last line of its last paragraph. Only the paragraphs within the
// painted area are drawn. The text can be selected with the mouse (a double click selects a word)
// and copied with the standard copy keys, and all of it selected with the select-all keys.
// Main thread only.
class TranscriptTextBlock final : public QWidget {
    Q_OBJECT

public:
    explicit TranscriptTextBlock(QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    QString selectedText() const;
    // The Edit menu reaches these by name, as it does a text field's.
    Q_INVOKABLE void selectAll();
    // Puts the selected text on the clipboard; nothing without a selection.
    Q_INVOKABLE void copy();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // How often a paragraph was laid out, for tests of what a change re-lays.
    int paragraphLayoutCount() const { return paragraphLayouts_; }

protected:
    // Takes the copy and select-all keys before the application's shortcuts do.
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // A stretch of a paragraph with its own layout, of which only the first `lines` lines count.
    // A paragraph is one piece, except while text streams onto its end: then its lines but the
    // last are kept as they are and only the rest is laid out again, as a new piece.
    struct Piece {
        int start = 0;  // in `text_`
        int length = 0;
        std::unique_ptr<QTextLayout> layout;
        int lines = 0;
        double height = 0;
    };
    struct Paragraph {
        int start = 0;  // in `text_`
        int length = 0;
        std::vector<Piece> pieces;
        int width = -1;  // laid out at, or -1
        bool grown = false;  // the text grew at its end since it was laid out at `width`
        double top = 0;
        double height = 0;
    };

    void ensureLayout(int width) const;
    void layOut(Paragraph& paragraph, int width) const;
    void layOutGrowth(Paragraph& paragraph, int width) const;
    void layOutPiece(Piece& piece, int width) const;
    void forgetLayouts();
    int positionAt(const QPoint& point) const;

    QString text_;
    mutable std::vector<Paragraph> paragraphs_;
    mutable int layoutWidth_ = -1;
    mutable int layoutHeight_ = 0;
    mutable int paragraphLayouts_ = 0;
    int anchor_ = -1;
    int cursor_ = -1;
};

}  // namespace korvel
