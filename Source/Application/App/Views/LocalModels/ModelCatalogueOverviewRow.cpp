#include "Views/LocalModels/ModelCatalogueOverviewRow.h"
#include "Views/LocalModels/LocalModelsTone.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Application/LocalModelsPresentation/ModelCatalogueOverviewLayout.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

constexpr double secondaryOpacity = 0.62;
constexpr double tertiaryOpacity = 0.42;

QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    return label;
}

QWidget* column(QWidget* parent, QVBoxLayout*& layout, int spacing) {
    auto* cell = new QWidget(parent);
    layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return cell;
}

}  // namespace

ModelCatalogueOverviewRow::ModelCatalogueOverviewRow(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleDescription(QString::fromUtf8(ModelCatalogueOverviewLayout::rowAccessibleDescription.data(),
                                               static_cast<int>(ModelCatalogueOverviewLayout::rowAccessibleDescription.size())));
    cellsLayout_ = new QHBoxLayout(this);
    cellsLayout_->setContentsMargins(12, 12, 12, 12);
    cellsLayout_->setSpacing(12);
}

void ModelCatalogueOverviewRow::show(const ModelCatalogueRow& row, const std::vector<double>& widths, bool isWide, bool isSelected) {
    const bool rebuild = !built_ || builtWide_ != isWide;
    row_ = row;
    widths_ = widths;
    isWide_ = isWide;
    isSelected_ = isSelected;
    setObjectName(QString::fromStdString("catalogue-row-" + row.id));
    if (rebuild) rebuildCells();
    applyTexts();
    for (std::size_t i = 0; i < cells_.size() && i < widths_.size(); ++i) cells_[i]->setFixedWidth(static_cast<int>(std::floor(widths_[i])));
    updateGeometry();
    QWidget::update();
}

void ModelCatalogueOverviewRow::rebuildCells() {
    for (QWidget* cell : cells_) delete cell;
    cells_.clear();
    built_ = true;
    builtWide_ = isWide_;

    QVBoxLayout* modelLayout = nullptr;
    QWidget* modelBlock = column(this, modelLayout, 4);
    name_ = plainLabel(modelBlock);
    publisher_ = plainLabel(modelBlock);
    modelLayout->addWidget(name_);
    modelLayout->addWidget(publisher_);
    inputLine_ = plainLabel(isWide_ ? static_cast<QWidget*>(this) : modelBlock);
    if (!isWide_) modelLayout->addWidget(inputLine_);
    indicators_ = plainLabel(modelBlock);
    modelLayout->addWidget(indicators_);
    modelLayout->addStretch(1);
    cells_.push_back(modelBlock);

    QVBoxLayout* statusTexts = nullptr;
    auto* statusBlock = new QWidget(this);
    auto* statusRow = new QHBoxLayout(statusBlock);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    QWidget* statusColumn = column(statusBlock, statusTexts, 4);
    statusLabel_ = plainLabel(statusColumn);
    statusDetail_ = plainLabel(statusColumn);
    progress_ = new QProgressBar(statusColumn);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    statusTexts->addWidget(statusLabel_);
    statusTexts->addWidget(statusDetail_);
    statusTexts->addWidget(progress_);
    statusTexts->addStretch(1);
    chevron_ = new QLabel(statusBlock);
    chevron_->setContentsMargins(0, 3, 0, 0);
    chevron_->setAlignment(Qt::AlignTop);
    statusRow->addWidget(statusColumn, 1);
    statusRow->addWidget(chevron_, 0, Qt::AlignTop);

    context_ = plainLabel(this);
    storage_ = plainLabel(this);
    budget_ = plainLabel(this);
    if (isWide_) {
        cells_.push_back(inputLine_);
        cells_.push_back(context_);
        cells_.push_back(storage_);
        cells_.push_back(budget_);
    } else {
        QVBoxLayout* capacityLayout = nullptr;
        QWidget* capacity = column(this, capacityLayout, 4);
        for (QLabel* line : {context_, storage_, budget_}) {
            line->setParent(capacity);
            capacityLayout->addWidget(line);
        }
        capacityLayout->addStretch(1);
        cells_.push_back(capacity);
    }
    cells_.push_back(statusBlock);
    for (QWidget* cell : cells_) {
        cell->setAttribute(Qt::WA_TransparentForMouseEvents);
        cellsLayout_->addWidget(cell);
    }
    cellsLayout_->addStretch(1);
    applyAppearance();
}

void ModelCatalogueOverviewRow::applyTexts() {
    const auto q = [](const std::string& text) { return QString::fromStdString(text); };
    setToolTip(q(ModelCatalogueOverviewLayout::rowToolTip(row_)));
    setAccessibleName(q(ModelCatalogueOverviewLayout::rowAccessibleName(row_)));
    name_->setText(q(row_.name));
    publisher_->setText(q(row_.publisher));
    inputLine_->setText(q(row_.supportedInputLabel));
    const std::string indicators = ModelCatalogueOverviewLayout::indicatorLine(row_);
    indicators_->setText(q(indicators));
    indicators_->setVisible(!indicators.empty());
    if (isWide_) {
        context_->setText(q(row_.contextLabel));
        storage_->setText(q(row_.storageLabel));
        budget_->setText(q(row_.localBudgetLabel));
    } else {
        context_->setText(q("Context: " + row_.contextLabel));
        storage_->setText(q("Storage: " + row_.storageLabel));
        budget_->setText(q("Min. Local: " + row_.localBudgetLabel));
    }
    context_->setToolTip(q(row_.contextDetail));
    statusLabel_->setText(q(row_.statusLabel));
    statusDetail_->setText(q(row_.statusDetail));
    statusDetail_->setVisible(!row_.statusDetail.empty());
    progress_->setVisible(row_.progress.has_value());
    if (row_.progress) progress_->setValue(static_cast<int>(std::lround(*row_.progress * 1000)));
    applyAppearance();
}

QColor ModelCatalogueOverviewRow::secondaryColour(double opacity) const {
    QColor colour = palette().color(QPalette::WindowText);
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

QColor ModelCatalogueOverviewRow::toneColour() const { return localModelsToneColour(row_.statusTone, *this); }

void ModelCatalogueOverviewRow::applyAppearance() {
    if (!built_) return;
    applying_ = true;
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    const auto font = [&](KORVELTextStyle style, std::optional<KORVELFontWeight> weight) {
        return typography.font(style, weight, KORVELFontVariant::proportional);
    };
    const auto colour = [](QLabel* label, const QColor& value) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, value);
        label->setPalette(palette);
    };
    const QColor secondary = secondaryColour(secondaryOpacity);
    for (QLabel* label : {publisher_, inputLine_, context_, storage_, budget_, statusDetail_}) {
        label->setFont(font(KORVELTextStyle::caption, std::nullopt));
        colour(label, label == context_ || label == storage_ || label == budget_ ? palette().color(QPalette::WindowText) : secondary);
    }
    if (isWide_) colour(inputLine_, palette().color(QPalette::WindowText));
    name_->setFont(font(KORVELTextStyle::callout, KORVELFontWeight::semibold));
    indicators_->setFont(font(KORVELTextStyle::caption2, KORVELFontWeight::medium));
    colour(indicators_, theme.accent);
    statusLabel_->setFont(font(KORVELTextStyle::callout, KORVELFontWeight::semibold));
    colour(statusLabel_, toneColour());
    SymbolIcon::assign(*chevron_, "chevron.right", 12, secondaryColour(tertiaryOpacity));
    applying_ = false;
}

void ModelCatalogueOverviewRow::paintEvent(QPaintEvent*) {
    if (!isHighlighted()) return;
    QPainter painter(this);
    QColor highlight = KORVELThemedRoot::themeFor(this).selection;
    highlight.setAlphaF(highlight.alphaF() * 0.55);
    painter.fillRect(rect(), highlight);
    if (hasFocus()) {
        QPen pen(KORVELThemedRoot::themeFor(this).accent);
        pen.setWidth(2);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
}

void ModelCatalogueOverviewRow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!event->isAutoRepeat()) click();
        return;
    case Qt::Key_Up:
        if (moveFocus) moveFocus(-1);
        return;
    case Qt::Key_Down:
        if (moveFocus) moveFocus(1);
        return;
    default: QAbstractButton::keyPressEvent(event);
    }
}

void ModelCatalogueOverviewRow::enterEvent(QEnterEvent* event) {
    isHovered_ = true;
    QWidget::update();
    QAbstractButton::enterEvent(event);
}

void ModelCatalogueOverviewRow::leaveEvent(QEvent* event) {
    isHovered_ = false;
    QWidget::update();
    QAbstractButton::leaveEvent(event);
}

void ModelCatalogueOverviewRow::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (applying_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) {
        applyAppearance();
    }
}

// The tallest cell at its column's width, wrapped text included, inside the padding.
QSize ModelCatalogueOverviewRow::sizeHint() const {
    int tallest = 0;
    int width = 24;
    for (const QWidget* cell : cells_) {
        const int cellWidth = cell->minimumWidth() > 0 ? cell->minimumWidth() : cell->sizeHint().width();
        const int height = cell->hasHeightForWidth() ? cell->heightForWidth(cellWidth) : cell->sizeHint().height();
        tallest = std::max(tallest, height);
        width += cellWidth + 12;
    }
    return {width, tallest + 24};
}

}  // namespace korvel
