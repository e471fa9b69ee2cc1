/*
 * Builds a centred column of symbol, title, description and a row of buttons that stays hidden
 * until addAction() is first called. Stretches above and below keep the column in the middle.
 * restyle() derives the fonts and the faded description colour from the widget's surroundings, so
 * it runs at the end of construction and again after a change of parent or font.
 */
#include "Views/Workspace/ContentUnavailableView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

ContentUnavailableView::ContentUnavailableView(const char* symbol, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 16, 32, 16);
    layout->setSpacing(8);
    layout->addStretch(1);
    symbol_ = new QLabel(this);
    SymbolIcon::assign(*symbol_, symbol, 44);
    symbol_->setAlignment(Qt::AlignCenter);
    title_ = new QLabel(title, this);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    description_ = new QLabel(description, this);
    description_->setTextFormat(Qt::PlainText);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    actions_ = new QWidget(this);
    actionsLayout_ = new QHBoxLayout(actions_);
    actionsLayout_->setContentsMargins(0, 8, 0, 0);
    actionsLayout_->setSpacing(8);
    actionsLayout_->addStretch(1);
    actionsLayout_->addStretch(1);
    actions_->hide();
    layout->addWidget(symbol_);
    layout->addWidget(title_);
    layout->addWidget(description_);
    layout->addWidget(actions_);
    layout->addStretch(1);
    setAccessibleName(title + QStringLiteral(". ") + description);
    restyle();
}

void ContentUnavailableView::addAction(QWidget* button) {
    button->setParent(actions_);
    // Inserts before the closing stretch: the first button goes to index 1 and the second to index
    // 2, so the buttons keep the order of the calls and stay centred between both stretches.
    actionsLayout_->insertWidget(actionsLayout_->count() - 1, button, 0, Qt::AlignVCenter);
    actions_->show();
}

void ContentUnavailableView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // restyle() sets fonts on the child labels and not on this widget, so it does not set off
    // another font change here.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::FontChange) restyle();
}

void ContentUnavailableView::restyle() {
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    title_->setFont(typography.font(KORVELTextStyle::title2, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    description_->setFont(typography.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional));
    QPalette palette = description_->palette();
    // Read from this widget and not from the label, whose own colour is already the faded one of
    // the last run.
    QColor secondary = this->palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.62);
    palette.setColor(QPalette::WindowText, secondary);
    description_->setPalette(palette);
}

}  // namespace korvel
