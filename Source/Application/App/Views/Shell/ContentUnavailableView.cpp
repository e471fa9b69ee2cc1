/*
 * Stacks a symbol, two labels and a button row between equal stretches, which keep the group
 * vertically centred in whatever height the widget gets. The accessible name is a copy of both
 * texts, so it is rebuilt after the labels exist and again when setDescription changes one.
 */
#include "Views/Shell/ContentUnavailableView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

ContentUnavailableView::ContentUnavailableView(const QString& title, std::string_view symbol, const QString& description, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 16, 32, 16);
    layout->setSpacing(8);
    layout->addStretch(1);
    symbol_ = new QLabel(this);
    symbol_->setAlignment(Qt::AlignCenter);
    // Read once from the palette at construction and passed on with the symbol.
    QColor tint = palette().color(QPalette::PlaceholderText);
    SymbolIcon::assign(*symbol_, symbol, 40, tint);
    title_ = new StyledLabel(title, KORVELTextStyle::title2, KORVELFontWeight::bold, StyledLabel::Tone::primary, this);
    // Plain text keeps markup in a caller's string from being interpreted.
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    description_ = new StyledLabel(description, KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, this);
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    layout->addWidget(symbol_);
    layout->addWidget(title_);
    actions_ = new QWidget(this);
    actionsLayout_ = new QHBoxLayout(actions_);
    actionsLayout_->setContentsMargins(0, 8, 0, 0);
    actionsLayout_->setSpacing(8);
    // The two stretches centre the buttons that addAction puts between them.
    actionsLayout_->addStretch(1);
    actionsLayout_->addStretch(1);
    // Hidden until the first button arrives, so an empty row takes no room.
    actions_->hide();
    layout->addWidget(description_);
    layout->addWidget(actions_);
    layout->addStretch(1);
    updateAccessibleName();
}

void ContentUnavailableView::setDescription(const QString& description) {
    if (description_->text() == description) return;
    description_->setText(description);
    updateAccessibleName();
}

void ContentUnavailableView::addAction(QWidget* button) {
    button->setParent(actions_);
    // Inserts before the closing stretch: the first button goes to index 1 of 2 items, the second
    // to index 2 of 3, which keeps the order of the calls.
    actionsLayout_->insertWidget(actionsLayout_->count() - 1, button, 0, Qt::AlignVCenter);
    actions_->show();
}

void ContentUnavailableView::updateAccessibleName() {
    setAccessibleName(title_->text() + QStringLiteral(". ") + description_->text());
}

}  // namespace korvel
