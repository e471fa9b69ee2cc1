/*
 * Turns one capacity evidence value into a column of child widgets. The display method compares
 * the new value with the stored copy, empties the column and fills it again from top to bottom, so
 * the order of its statements is the order on screen. Optional parts that are absent take no row
 * and leave no gap. The two helpers build single rows and notes and leave it to the caller to
 * place them.
 */
#include "Views/LocalModels/ModelCapacityEvidenceView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/LocalModels/LocalModelsTone.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// The stretch between the two labels pushes the value to the right edge. The row's object name is
// built from the label text, so a changed label also changes the name by which the row can be
// found.
QWidget* labelledValue(const ModelLabelledValue& item, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(qt("capacity-row-" + item.label));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* label = new StyledLabel(qt(item.label), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, row);
    label->setObjectName("capacity-label");
    auto* value = new StyledLabel(qt(item.value), KORVELTextStyle::body, KORVELFontWeight::medium, StyledLabel::Tone::primary, row);
    value->setObjectName("capacity-value");
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addWidget(value);
    return row;
}

StyledLabel* footnote(const std::string& text, QWidget* parent) {
    auto* label = new StyledLabel(qt(text), KORVELTextStyle::footnote, std::nullopt, StyledLabel::Tone::secondary, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

ModelCapacityEvidenceView::ModelCapacityEvidenceView(QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(9);
}

// An equal value returns early and keeps the existing widgets, along with any text the user has
// selected in them. The shown_ flag is needed for the first call: evidence equal to a
// default-constructed value would otherwise match evidence_ and leave the column empty.
void ModelCapacityEvidenceView::display(const ModelCapacityEvidence& evidence) {
    if (shown_ && evidence == evidence_) return;
    shown_ = true;
    evidence_ = evidence;
    // takeAt hands over the layout item but not its widget, so both are released here. The widgets
    // go through deleteLater and stay children of this view until the event loop runs, so a lookup
    // by object name straight after a rebuild can still meet an old row.
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const ModelLabelledValue& item : evidence.baseline) column_->addWidget(labelledValue(item, this));
    column_->addWidget(labelledValue(evidence.manifestSize, this));
    if (evidence.upstreamReference) column_->addWidget(labelledValue(*evidence.upstreamReference, this));
    if (evidence.upstreamBasis) column_->addWidget(footnote(*evidence.upstreamBasis, this));
    if (evidence.admissionEnvelope) column_->addWidget(labelledValue(*evidence.admissionEnvelope, this));
    if (evidence.observedLoadedIdle) column_->addWidget(labelledValue(*evidence.observedLoadedIdle, this));
    if (evidence.capacity) {
        const ModelCapacityStatusLine& line = *evidence.capacity;
        auto* row = new QWidget(this);
        row->setObjectName(qt(line.identifier));
        row->setAccessibleName(qt(line.text));
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        const QColor colour = localModelsToneColour(line.tone, *this);
        auto* icon = new QLabel(row);
        SymbolIcon::assign(*icon, line.symbol, 16, colour);
        auto* text = new StyledLabel(qt(line.text), KORVELTextStyle::callout, KORVELFontWeight::medium, StyledLabel::Tone::primary, row);
        text->setObjectName("capacity-status-text");
        text->setWordWrap(true);
        // HexArgb writes the alpha in front, as in #80ff0000 for half-transparent red, so a
        // translucent tone keeps its opacity in the style sheet.
        text->setStyleSheet(QStringLiteral("color: %1").arg(colour.name(QColor::HexArgb)));
        layout->addWidget(icon, 0, Qt::AlignTop);
        layout->addWidget(text, 1);
        column_->addWidget(row);
    }
    column_->addWidget(footnote(evidence.note, this));
    if (!evidence.recommendationBasis.empty()) column_->addWidget(footnote(evidence.recommendationBasis, this));
}

}  // namespace korvel
