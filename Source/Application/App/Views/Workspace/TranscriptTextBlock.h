#pragma once

#include <QTextLayout>
#include <QWidget>

namespace korvel {

// A message's text, word-wrapped at the widget's width and shown exactly as written (never as
// markup). It is laid out once per text and width, and its height for a width comes from that
// one layout, so a long transcript pays for each message's text once. The text can be selected
// with the mouse (a double click selects a word) and copied with the standard copy keys, and
// all of it selected with the select-all keys. Main thread only.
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
    void ensureLayout(int width) const;
    int positionAt(const QPoint& point) const;

    QString text_;
    mutable QTextLayout layout_;
    mutable int layoutWidth_ = -1;
    mutable int layoutHeight_ = 0;
    int anchor_ = -1;
    int cursor_ = -1;
};

}  // namespace korvel
