#pragma once

#include <QFrame>
#include <QPushButton>
#include <QWidget>

#include <string_view>

#include "Application/Setup/SetupAssistantModel.h"

class QLabel;
class QVBoxLayout;

namespace korvel {

// The frame of a setup page: the title in large bold type and the subtitle in the secondary
// style, 6 points apart, then the content 22 points below, at the full width, top-leading.
class SetupPage final : public QWidget {
    Q_OBJECT

public:
    static constexpr int spacing = 22;
    SetupPage(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    // Where the page's blocks go, in order.
    QVBoxLayout* content() const { return content_; }

private:
    QVBoxLayout* content_;
};

// A block of a setup page: its items 14 points apart, padded 20 points, on the theme's surface in
// a rounded rectangle of the theme's corner radius outlined in the theme's border colour.
class SetupCard final : public QFrame {
    Q_OBJECT

public:
    static constexpr int padding = 20;
    static constexpr int itemSpacing = 14;
    explicit SetupCard(QWidget* parent = nullptr);
    QVBoxLayout* items() const { return items_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* items_;
};

// The green of a completed step or readiness row.
QColor setupCompleteColour();

// A thin horizontal line in the theme's border colour.
QFrame* setupDivider(QWidget* parent = nullptr);

// One step row of the setup sidebar: the step's symbol in a 20-point box, its label and, when
// complete, a green check at the trailing end; the selected row sits on the theme's selection
// colour in a rectangle rounded by 8 points. A flat button: Space presses it.
class SetupStepRow final : public QPushButton {
    Q_OBJECT

public:
    SetupStepRow(std::string_view symbol, const QString& label, QWidget* parent = nullptr);
    QString label() const;
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    void setComplete(bool complete);
    bool showsCheck() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* symbol_;
    QLabel* label_;
    QLabel* check_;
    bool selected_ = false;
};

// A label of the secondary style beside its value, for the pages' figures.
QWidget* setupLabelledValue(const QString& label, QLabel* value, QWidget* parent = nullptr);

// The colour of a tone: orange, green, or the text colour of `widget` faded to the secondary style.
QColor setupToneColour(SetupAssistantModel::Tone tone, const QWidget& widget);
// Shows a symbol beside a text, both in the tone's colour; the symbol is hidden when there is none.
void showSetupSymbolText(QLabel& symbol, QLabel& text, const SetupAssistantModel::SymbolText& value);

}  // namespace korvel
