/*
 * Builds the small widgets that report how a turn ended: a retry button, a status label and a list
 * of recorded milestones. Each function stands alone, keeps no state and copies what it shows out
 * of the value it is given, so a changed turn needs new widgets. The result comes back in a
 * unique_ptr even when a parent is given; the parent would then delete it too, so the caller has
 * to release the pointer or destroy the widget before the parent goes.
 */
#include "Views/Workspace/TurnOutcomeWidgets.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Appearance/KORVELTypography.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel::TurnOutcomeWidgets {

namespace {

// Takes the widget's own text colour at 62% opacity instead of naming a grey, so the result suits
// a light or a dark palette. The palette is read at the call; a colour already handed out does not
// follow later changes.
QColor secondaryColour(const QWidget& widget) {
    QColor colour = widget.palette().color(QPalette::WindowText);
    colour.setAlphaF(0.62);
    return colour;
}

// Changes one role on a copy of the label's palette and sets it back, which leaves the other roles
// as they were.
void setTextColour(QLabel& label, const QColor& colour) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, colour);
    label.setPalette(palette);
}

}  // namespace

std::unique_ptr<QPushButton> retryButton(const SessionWorkspaceViewModel::RetryButton& button, std::function<void()> retry,
                                         QWidget* parent) {
    auto widget = std::make_unique<QPushButton>(QStringLiteral("Retry"), parent);
    SymbolIcon::assign(*widget, "arrow.clockwise");
    widget->setObjectName(QString::fromStdString(button.identifier));
    widget->setEnabled(button.enabled);
    widget->setToolTip(QString::fromStdString(button.help));
    widget->setAccessibleDescription(QString::fromStdString(button.help));
    widget->setFlat(false);
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(parent);
    widget->setFont(typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    widget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The button is also the context object, so the connection and the moved-in callback go when
    // the button does. With an empty callback a click does nothing.
    QObject::connect(widget.get(), &QPushButton::clicked, widget.get(), [retry = std::move(retry)] {
        if (retry) retry();
    });
    return widget;
}

std::unique_ptr<QLabel> outcomeStatus(const SessionWorkspaceViewModel::TurnOutcomeStatus& status, QWidget* parent) {
    auto label = std::make_unique<QLabel>(QString::fromStdString(status.text), parent);
    label->setObjectName(QStringLiteral("turn-outcome-status"));
    label->setWordWrap(true);
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(parent);
    label->setFont(typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    const bool failure = status.tone == SessionWorkspaceViewModel::TurnOutcomeStatus::Tone::failure;
    // Only the failure tone is red; any other tone gets the dimmed text colour.
    setTextColour(*label, failure ? QColor(0xD7, 0x2C, 0x2C) : secondaryColour(*label));
    return label;
}

std::unique_ptr<QWidget> lifecycleRows(const KORVELTurn& turn, QWidget* parent) {
    const std::vector<LifecycleRowText> rows = generationLifecycleRowTexts(turn);
    // No milestones means no widget at all, not a lone heading, so callers must check for null.
    if (rows.empty()) return nullptr;
    auto widget = std::make_unique<QWidget>(parent);
    widget->setObjectName(QStringLiteral("generation-lifecycle"));
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(parent);
    // The children from here on are plain pointers: each ends up under `widget`, which deletes
    // them with itself.
    auto* layout = new QVBoxLayout(widget.get());
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(6);
    auto* heading = new QLabel(QStringLiteral("Recorded lifecycle"), widget.get());
    heading->setFont(typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    layout->addWidget(heading);
    for (const LifecycleRowText& row : rows) {
        auto* entry = new QWidget(widget.get());
        entry->setObjectName(QStringLiteral("generation-lifecycle-row"));
        // Label and line are joined so that assistive tools can name the row as a whole: label A
        // with line B gives "A, B".
        entry->setAccessibleName(QString::fromStdString(row.label + ", " + row.line));
        auto* stack = new QVBoxLayout(entry);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(1);
        auto* label = new QLabel(QString::fromStdString(row.label), entry);
        label->setFont(typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
        auto* line = new QLabel(QString::fromStdString(row.line), entry);
        line->setFont(typography.font(KORVELTextStyle::caption2, std::nullopt, KORVELFontVariant::monospaced));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setTextColour(*line, secondaryColour(*line));
        stack->addWidget(label);
        stack->addWidget(line);
        layout->addWidget(entry);
    }
    return widget;
}

}  // namespace korvel::TurnOutcomeWidgets
