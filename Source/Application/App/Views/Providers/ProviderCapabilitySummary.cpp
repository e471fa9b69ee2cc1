/*
 * Builds a collapsible list of capability captions once, in the constructor, and afterwards only
 * opens or closes it. The capabilities and the connection are turned into text by
 * ProviderCapabilitySummaryText, with the date formatter from here passed in, and are not kept.
 * Changed capabilities therefore need a new widget.
 */
#include "Views/Providers/ProviderCapabilitySummary.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/ProviderSettings/ProviderCapabilitySummaryText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {
namespace {

StyledLabel* line(const std::string& text, QWidget* parent) {
    auto* made = new StyledLabel(QString::fromStdString(text), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, parent);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    made->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return made;
}

// Turns seconds into the milliseconds Qt expects, so a unixTime of 1.5 becomes 1500. The result is
// local time in the short format of the default locale.
std::string shortDateTime(Date date) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.unixTime() * 1000.0));
    return QLocale().toString(when, QLocale::ShortFormat).toStdString();
}

}  // namespace

ProviderCapabilitySummary::ProviderCapabilitySummary(const std::optional<ProviderCapabilities>& capabilities, const ProviderConnection& connection,
                                                     QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("client-capability-summary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    disclosure_ = new QToolButton(this);
    disclosure_->setObjectName(QStringLiteral("client-capability-summary-toggle"));
    disclosure_->setText(QStringLiteral("Capability metadata"));
    disclosure_->setCheckable(true);
    disclosure_->setAutoRaise(true);
    disclosure_->setFocusPolicy(Qt::StrongFocus);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    column->addWidget(disclosure_, 0, Qt::AlignLeft);

    content_ = new QWidget(this);
    auto* lines = new QVBoxLayout(content_);
    lines->setContentsMargins(16, 0, 0, 0);
    lines->setSpacing(6);
    // The text comes in three parts, added in this order: an optional single line, the rows with a
    // label on the left and a state on the right, then the free lines.
    const ProviderCapabilitySummaryText text = ProviderCapabilitySummaryText::make(capabilities, connection, shortDateTime);
    if (text.only) lines->addWidget(line(*text.only, content_));
    for (const auto& row : text.rows) {
        auto* box = new QWidget(content_);
        box->setObjectName(QStringLiteral("client-capability-row"));
        box->setToolTip(QString::fromStdString(row.toolTip));
        auto* layout = new QHBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(line(row.label, box));
        layout->addStretch(1);
        layout->addWidget(line(row.state, box));
        lines->addWidget(box);
    }
    for (const std::string& text : text.lines) lines->addWidget(line(text, content_));
    content_->setVisible(false);
    column->addWidget(content_);
    // Listens to toggled and not to clicked, so the block also follows a check state set by code
    // through disclosure(). The arrow and the visibility change together here and nowhere else.
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) {
        disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        content_->setVisible(open);
    });
}

}  // namespace korvel
