/*
 * Shows the view model's export notice as a row of symbol, text and two buttons. The constructor
 * builds the widgets once and subscribes; after that refresh copies the model's current notice
 * into them. The buttons change nothing here themselves: they call the view model, and the row
 * follows at the next refresh.
 */
#include "Views/Workspace/SessionExportNoticeRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"
#include "Views/Workspace/TranscriptTextBlock.h"

namespace korvel {

SessionExportNoticeRow::SessionExportNoticeRow(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("session-export-notice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(8);
    const QFont font = KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::proportional);
    symbol_ = new QLabel(this);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    text_ = new TranscriptTextBlock(this);
    text_->setObjectName(QStringLiteral("session-export-notice-text"));
    text_->setFont(font);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    reveal_ = new QPushButton(QStringLiteral("Show in File Manager"), this);
    reveal_->setObjectName(QStringLiteral("reveal-session-export"));
    reveal_->setToolTip(QStringLiteral("Show the exported Session folder in the file manager"));
    reveal_->setFont(font);
    connect(reveal_, &QPushButton::clicked, this, [this] { view_.revealExportedDirectory(); });
    row->addWidget(reveal_, 0, Qt::AlignVCenter);
    dismiss_ = new QPushButton(QStringLiteral("Dismiss"), this);
    dismiss_->setObjectName(QStringLiteral("dismiss-export-notice"));
    dismiss_->setToolTip(QStringLiteral("Dismiss the Session export notice"));
    dismiss_->setFlat(true);
    dismiss_->setFont(font);
    connect(dismiss_, &QPushButton::clicked, this, [this] { view_.dismissExportNotice(); });
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);
    column->addLayout(row);
    column->addWidget(new ThemedDivider(this));
    // Subscribed after the widgets exist, because refresh() writes to all of them.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void SessionExportNoticeRow::refresh() {
    const std::optional<SessionWorkspaceViewModel::ExportNoticeRow> row = view_.exportNoticeRow();
    // Set before the equality test: at construction the notice and shown_ can both be empty, and
    // the row must still be hidden then.
    setVisible(row.has_value());
    if (row == shown_) return;
    shown_ = row;
    // With no notice the old text and symbol stay in the hidden widgets; the next notice
    // overwrites them before it matters.
    if (!row) return;
    // The faded colour starts from the row's own palette and serves both text and symbol, so the
    // two match.
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.68);
    QPalette quiet = text_->palette();
    quiet.setColor(QPalette::WindowText, secondary);
    text_->setPalette(quiet);
    text_->setText(QString::fromStdString(row->text));
    text_->setAccessibleName(QString::fromStdString(row->text));
    SymbolIcon::assign(*symbol_, row->symbol, 16, secondary);
    reveal_->setVisible(row->showsReveal);
    dismiss_->setVisible(row->showsDismiss);
}

}  // namespace korvel
