#include "Views/Announcements/KORVELAnnouncementsView.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "Views/Shell/StyledLabel.h"

namespace korvel {

KORVELAnnouncementsView::KORVELAnnouncementsView(KORVELAnnouncementCoordinator& coordinator, KORVELAppearanceCoordinator& appearance,
                                                 KORVELAnnouncementsMode mode, KORVELAnnouncementWindowActivity* windowActivity,
                                                 std::function<void()> close, QWidget* parent)
    : QWidget(parent), mode_(std::move(mode)) {
    (void)coordinator;
    (void)appearance;
    (void)windowActivity;
    setObjectName("announcements");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 20);
    layout->setSpacing(12);
    const bool isHistory = mode_.kind == KORVELAnnouncementsMode::Kind::history;
    auto* heading = new StyledLabel(isHistory ? tr("News & Announcements") : tr("What's New"), KORVELTextStyle::title2, KORVELFontWeight::semibold);
    heading->setObjectName("announcements-heading");
    layout->addWidget(heading);

    list_ = new QListWidget(this);
    list_->setObjectName("announcements-list");
    list_->setFrameShape(QFrame::NoFrame);
    for (const AnnouncementShellItem& item : mode_.items) list_->addItem(QString::fromStdString(item.title));
    if (mode_.items.empty()) {
        auto* empty = new StyledLabel(tr(emptyHistoryText), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary);
        empty->setObjectName("announcements-empty");
        empty->setAlignment(Qt::AlignCenter);
        layout->addWidget(empty, 1);
        list_->hide();
    } else {
        layout->addWidget(list_, 1);
    }

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    close_ = new QPushButton(tr("Close"), this);
    close_->setObjectName("announcements-close");
    close_->setDefault(true);
    buttons->addWidget(close_);
    layout->addLayout(buttons);
    auto run = [close = std::move(close)] {
        if (close) close();
    };
    connect(close_, &QPushButton::clicked, this, run);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, run);
}

QStringList KORVELAnnouncementsView::listedTitles() const {
    QStringList titles;
    for (int i = 0; i < list_->count(); ++i) titles << list_->item(i)->text();
    return titles;
}

}  // namespace korvel
