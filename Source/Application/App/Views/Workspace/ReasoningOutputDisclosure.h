#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

namespace korvel {

// The collapsible block that shows a model's reasoning apart from its answer: a header button
// "Model reasoning output" that opens and closes it, and the reasoning as selectable plain text.
// It draws a faint rounded backdrop of the secondary text colour. The owner gives the initial
// expansion and may set it; the header toggles it. Object name "model-reasoning-output". Main
// thread only.
class ReasoningOutputDisclosure final : public QWidget {
    Q_OBJECT

public:
    ReasoningOutputDisclosure(const QString& text, bool isExpanded, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    bool isExpanded() const { return isExpanded_; }
    void setExpanded(bool expanded);

    QToolButton* headerButton() const { return header_; }
    QLabel* contentLabel() const { return content_; }

    // The backdrop: the secondary text colour at 7 % opacity.
    QColor backdropColour() const;

signals:
    void expandedChanged(bool isExpanded);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyExpansion();
    void applyAppearance();
    QColor secondaryColour() const;

    QToolButton* header_;
    QLabel* content_;
    bool isExpanded_;
    bool applying_ = false;
};

}  // namespace korvel
