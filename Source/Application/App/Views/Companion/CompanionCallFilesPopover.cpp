/*
 * Shows where a call's files go and lists their names in a popup of fixed width whose height
 * follows its content. The owner calls present before showing it and again whenever the data may
 * have changed; unchanged data costs only comparisons. Each change is followed by a new height
 * measurement, because wrapped text makes the height depend on the width. However the popup is
 * hidden, it reports that through one signal.
 */
#include "Views/Companion/CompanionCallFilesPopover.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Application/Companion/CompanionCallViewModel.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"

namespace korvel {

namespace {

constexpr int inset = 16;
constexpr int spacing = 10;

// One file: the document symbol and the name, wrapped onto at most two lines.
QWidget* fileRow(const std::string& name, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("companion-call-file"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    SymbolIcon::assign(*icon, "doc", 14);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(row);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(qt(name));
    // Word wrap alone would let a long name take any number of lines. With a line spacing of 17
    // the label stops at 34 pixels and the rest is cut off.
    label->setMaximumHeight(2 * QFontMetrics(label->font()).lineSpacing());
    label->setAccessibleName(label->text());
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

// Qt::Popup makes this a window of its own despite the parent, and Qt closes it on a click
// outside.
CompanionCallFilesPopover::CompanionCallFilesPopover(QWidget* parent)
    : QFrame(parent, Qt::Popup),
      title_(new StyledLabel(QString::fromUtf8(CompanionCallViewModel::filesTitle), KORVELTextStyle::headline, std::nullopt,
                             StyledLabel::Tone::primary, this)),
      destination_(StyledLabel::secondaryCaption(QString(), this)),
      rows_(new QVBoxLayout) {
    setObjectName(QStringLiteral("companion-call-files"));
    setAccessibleName(title_->text());
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(fixedWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(spacing);
    title_->setObjectName(QStringLiteral("companion-call-files-title"));
    stack->addWidget(title_);
    destination_->setObjectName(QStringLiteral("companion-call-files-destination"));
    destination_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    destination_->setFocusPolicy(Qt::StrongFocus);
    stack->addWidget(destination_);
    stack->addWidget(new ThemedDivider(this));
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(spacing);
    stack->addLayout(rows_);
}

void CompanionCallFilesPopover::present(const std::vector<std::string>& names, const std::string& destination) {
    const QString shown = qt(destination);
    // Checked apart from the names, since the return below would otherwise skip a new destination
    // when the files stay the same. Before the first presentation no fitting is needed here, as
    // the end of the method does it.
    if (destination_->text() != shown) {
        destination_->setText(shown);
        destination_->setAccessibleName(shown);
        if (presented_) fitHeight();
    }
    // names_ starts empty, so without presented_ a first call with no files would count as
    // unchanged and leave the height unfitted.
    if (presented_ && names == names_) return;
    presented_ = true;
    names_ = names;
    // takeAt hands over the layout item, and deleting that item does not delete its widget, so
    // both are deleted.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const std::string& name : names_) rows_->addWidget(fileRow(name, this));
    fitHeight();
}

void CompanionCallFilesPopover::fitHeight() {
    // Brings the layout up to date with the rows just added or removed, so that the height
    // measured next is not a stale one.
    layout()->activate();
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(fixedWidth) : layout()->totalSizeHint().height();
    resize(fixedWidth, height);
}

void CompanionCallFilesPopover::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

// Escape, a click outside and a plain hide() all pass through here, so the owner needs just one
// signal to learn of each.
void CompanionCallFilesPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    emit closed();
}

}  // namespace korvel
